// Arrays of records made by SafeArrayCreateRecordVector, on both systems:
// the shape a reader checks, the data it reads, and the strings and the
// array freed with the VARIANT that holds them.

#include "plat_com_runtime.h"
#include "plat_com_text.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

struct Record {
    BSTR name;
    ULONG id;
    ULONG type;
};
static_assert(sizeof(Record) == 16);

TEST(ComRecordArray, HasTheShapeOfARecordArray)
{
    const long arrays = NS_PLAT::comLiveArrays();
    const ULONG offsets[] = {offsetof(Record, name)};
    SAFEARRAY* psa = SafeArrayCreateRecordVector(sizeof(Record), 0, 3, offsets, 1);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(NS_PLAT::comLiveArrays(), arrays + 1);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_RECORD);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), sizeof(Record));
    LONG lower = -1, upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);
    EXPECT_EQ(psa->rgsabound[0].cElements, 3u);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    auto* records = static_cast<Record*>(data);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].name, nullptr);
        EXPECT_EQ(records[i].id, 0u);
    }
    records[0].name = NS_PLAT::utf8ToBstr("T\xc3\xbcr Ost");
    records[0].id = 0x80000001u;
    records[2].name = NS_PLAT::utf16ToBstr(u"Gate"); // records[1] keeps no name
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);

    // What a reader sees through a VARIANT; clearing it frees everything.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_RECORD;
    v.parray = psa;
    ASSERT_EQ(SafeArrayAccessData(V_ARRAY(&v), &data), S_OK);
    records = static_cast<Record*>(data);
    EXPECT_EQ(NS_PLAT::bstrToUtf8(records[0].name), "T\xc3\xbcr Ost");
    EXPECT_EQ(records[0].id, 0x80000001u);
    EXPECT_EQ(NS_PLAT::bstrToUtf8(records[2].name), "Gate");
    EXPECT_EQ(SafeArrayUnaccessData(V_ARRAY(&v)), S_OK);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(NS_PLAT::comLiveArrays(), arrays);
}

TEST(ComRecordArray, RefusesFieldsOutsideTheRecord)
{
    const ULONG outside[] = {12}; // a BSTR at 12 does not fit into 16 bytes
    EXPECT_EQ(SafeArrayCreateRecordVector(16, 0, 1, outside, 1), nullptr);
    ULONG tooMany[PLAT_COM_MAX_RECORD_BSTRS + 1] = {};
    EXPECT_EQ(SafeArrayCreateRecordVector(16, 0, 1, tooMany, PLAT_COM_MAX_RECORD_BSTRS + 1), nullptr);
    EXPECT_EQ(SafeArrayCreateRecordVector(0, 0, 1, nullptr, 0), nullptr);
}

} // namespace
