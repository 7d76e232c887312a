// Apartments, GUID texts, BSTR, VARIANT and SAFEARRAY.

#include "plat_com_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Follows the initialisation count through nesting, a second thread, an extra uninitialise and a
// mode conflict. The later steps rely on the count being back at zero after each part.
TEST(ComApartment, CountsPerThread)
{
    ASSERT_EQ(NS_PLAT::comInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // A nested call returns S_FALSE but still counts, so it needs its own CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    HRESULT other = E_FAIL;
    int otherCount = -1;
    // The new thread gets S_OK and a count of 1 although this thread stands at 2. The join comes
    // before the results are read.
    std::thread([&] {
        other = CoInitialize(nullptr);
        otherCount = NS_PLAT::comInitCount();
        CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK);
    EXPECT_EQ(otherCount, 1);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(NS_PLAT::comInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    // An unbalanced uninitialise does not go below zero.
    CoUninitialize();
    EXPECT_EQ(NS_PLAT::comInitCount(), 0);
    // S_OK shows that the count really was zero; after a drop to -1 this call would not have been
    // a clean first one.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // CoInitialize chose a single-threaded apartment, so asking for the multithreaded one fails.
    // The failed call adds nothing to the count, and one CoUninitialize is enough.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
}

TEST(ComApartment, CreationWithoutComIsRefused)
{
    // Starts as a non-null value, so the null check below proves that the failing call cleared it.
    void* p = reinterpret_cast<void*>(1);
    CLSID clsid = NS_PLAT::guidLiteral("{BF3EBC54-109D-4668-8834-C03B62DF7537}");
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
}

TEST(ComGuid, ParsesAndFormatsBack)
{
    const char16_t* text = u"{BF3EBC54-109D-4668-8834-C03B62DF7537}";
    CLSID g{};
    ASSERT_EQ(CLSIDFromString(text, &g), S_OK);
    // The bytes in memory are the little-endian field form.
    const unsigned char expected[16] = {0x54, 0xbc, 0x3e, 0xbf, 0x9d, 0x10, 0x68, 0x46,
                                        0x88, 0x34, 0xc0, 0x3b, 0x62, 0xdf, 0x75, 0x37};
    // The first three fields are stored low byte first, so BF3EBC54 becomes 54 bc 3e bf and 109D
    // becomes 9d 10. The last eight bytes keep the order of the text.
    EXPECT_EQ(std::memcmp(&g, expected, 16), 0);
    // 38 characters for the braces, digits and dashes, plus the NUL.
    OLECHAR back[39];
    EXPECT_EQ(StringFromGUID2(g, back, 39), 39);
    EXPECT_EQ(std::u16string(back), std::u16string(text));
    // 38 units would hold the text but not its NUL, so the call returns 0.
    EXPECT_EQ(StringFromGUID2(g, back, 38), 0);
    EXPECT_EQ(NS_PLAT::guidToString(g), "{BF3EBC54-109D-4668-8834-C03B62DF7537}");
    GUID lower{};
    ASSERT_TRUE(NS_PLAT::guidFromString("{bf3ebc54-109d-4668-8834-c03b62df7537}", lower));
    EXPECT_EQ(lower, g);
    // Being a static_assert, this also requires guidLiteral to work at compile time.
    static_assert(NS_PLAT::guidLiteral("{00000000-0000-0000-C000-000000000046}") == IID_IUnknown);
}

TEST(ComGuid, RejectsMalformedTexts)
{
    // In order: empty, no braces, a digit short, a digit too many, a wrong separator, a non-hex
    // digit, a dash one place late, and parentheses for braces.
    for (const char* bad : {"", "BF3EBC54-109D-4668-8834-C03B62DF7537", "{BF3EBC54-109D-4668-8834-C03B62DF753}",
                            "{BF3EBC54-109D-4668-8834-C03B62DF75377}", "{BF3EBC54+109D-4668-8834-C03B62DF7537}",
                            "{BF3EBC5G-109D-4668-8834-C03B62DF7537}", "{BF3EBC54-109D-4668-8834C-03B62DF7537}",
                            "(BF3EBC54-109D-4668-8834-C03B62DF7537)"}) {
        GUID g = GUID_NULL;
        EXPECT_FALSE(NS_PLAT::guidFromString(bad, g)) << bad;
        // Widening char by char is enough because the texts are plain ASCII.
        std::u16string w(bad, bad + std::strlen(bad));
        EXPECT_EQ(CLSIDFromString(w.c_str(), &g), CO_E_CLASSSTRING) << bad;
        EXPECT_EQ(g, GUID_NULL);
    }
}

TEST(ComBstr, AllocatesWithLengthPrefix)
{
    // The tests compare against a starting count, so strings that are alive elsewhere in the
    // process don't matter.
    long before = NS_PLAT::comLiveStrings();
    BSTR s = SysAllocString(u"abc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    uint32_t prefix;
    // The length sits in the four bytes before the pointer and counts bytes: 3 characters of 2
    // bytes make 6, without the terminator.
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(s[3], 0);
    // Embedded NULs are part of the length.
    const char16_t withNul[] = {u'a', 0, u'b'};
    BSTR t = SysAllocStringLen(withNul, 3);
    EXPECT_EQ(SysStringLen(t), 3u);
    // A null source with a length allocates the space without copying anything.
    BSTR z = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(z), 4u);
    EXPECT_EQ(z[0], 0);
    EXPECT_EQ(NS_PLAT::comLiveStrings(), before + 3);
    SysFreeString(s);
    SysFreeString(t);
    SysFreeString(z);
    SysFreeString(nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // Null in gives null out and allocates nothing, so the live count below still returns to its
    // start.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(NS_PLAT::comLiveStrings(), before);
}

TEST(ComVariant, ClearFreesWhatItOwns)
{
    long strings = NS_PLAT::comLiveStrings();
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"x");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    // The copy must own a string of its own; with a shared pointer the two clears below would free
    // it twice.
    EXPECT_NE(copy.bstrVal, v.bstrVal);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(NS_PLAT::comLiveStrings(), strings);
    // No valid type has this number. VariantClear must refuse it and leave vt alone; v owns
    // nothing at this point, so nothing leaks.
    v.vt = 999;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, 999);
}

// An 8-byte pointer and two 4-byte numbers give the 16-byte element size that the test checks. The
// string sits at offset 0, the value passed in the offsets array.
struct Record {
    BSTR name;
    ULONG id;
    ULONG type;
};

TEST(ComSafeArray, RecordsFreeTheirStrings)
{
    long strings = NS_PLAT::comLiveStrings();
    long arrays = NS_PLAT::comLiveArrays();
    // Lists where the BSTRs lie within a record, which is how the array can free them without
    // knowing the type.
    const ULONG offsets[] = {0};
    SAFEARRAY* psa = SafeArrayCreateRecordVector(sizeof(Record), 0, 3, offsets, 1);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), 16u);
    LONG lo = -1, hi = -1;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 2);
    // Dimensions count from 1, so 2 is out of range for a vector.
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lo), DISP_E_BADINDEX);
    void* data = nullptr;
    // Locks the array until the matching SafeArrayUnaccessData.
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    auto* r = static_cast<Record*>(data);
    r[0].name = SysAllocString(u"a");
    r[2].name = SysAllocString(u"c"); // r[1] stays null
    r[2].id = 7;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_RECORD;
    // The variant now owns the array, so clearing it destroys the array and the strings in its
    // records.
    v.parray = psa;
    // Locked data: the array cannot go.
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // The lock count is already zero, and a further unlock is an error.
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(NS_PLAT::comLiveStrings(), strings);
    EXPECT_EQ(NS_PLAT::comLiveArrays(), arrays);
}

TEST(ComSafeArray, RefusesBadShapes)
{
    const ULONG outside[] = {12};
    // An 8-byte pointer at offset 12 would end at byte 20, past the 16-byte record.
    EXPECT_EQ(SafeArrayCreateRecordVector(16, 0, 1, outside, 1), nullptr);
    // Records need an element size, and this call has no way to pass one.
    EXPECT_EQ(SafeArrayCreateVector(VT_RECORD, 0, 1), nullptr);
    SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 0, 0);
    ASSERT_NE(empty, nullptr);
    LONG hi = 0;
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
    // The upper bound is lower bound plus count minus one: 0 + 0 - 1 = -1.
    EXPECT_EQ(hi, -1);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
    EXPECT_EQ(SafeArrayAccessData(nullptr, nullptr), E_INVALIDARG);
}

} // namespace
