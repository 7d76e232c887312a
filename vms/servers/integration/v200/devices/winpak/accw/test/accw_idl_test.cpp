// WinPak's type library Accw as the IDL file declares it (compiled into the
// Windows build's type library) and as the C++ declaration has it: one set
// of identifiers, method positions and event DISPIDs.

#include "accw_idltext.h"
#include "accw_imtscbserver.h"

#include "core_readfile.h"
#include "plat_com_types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::map<std::string, accwtest::IdlItem> accwIdl()
{
    const std::string text = coretest::readFile(ACCW_IDL_PATH);
    EXPECT_FALSE(text.empty()) << ACCW_IDL_PATH;
    return accwtest::readIdl(text);
}

} // namespace

TEST(AccwIdl, IdentifiersAreTheDeclarationsOwn)
{
    auto idl = accwIdl();
    ASSERT_EQ(idl.count("Accw"), 1u);
    ASSERT_EQ(idl.count("IMTSCBServer"), 1u);
    ASSERT_EQ(idl.count("IWPAVCallBack"), 1u);
    EXPECT_EQ(idl["Accw"].kind, "library");
    EXPECT_EQ(idl["Accw"].uuid, NS_PLAT::guidToString(LIBID_Accw));
    EXPECT_EQ(idl["Accw"].uuid, "{F8EFDA04-97DF-11D3-9438-00902730004E}");
    EXPECT_EQ(idl["IMTSCBServer"].kind, "interface");
    EXPECT_EQ(idl["IMTSCBServer"].uuid, NS_PLAT::guidToString(plat_uuidof<IMTSCBServer>()));
    EXPECT_EQ(idl["IMTSCBServer"].uuid, "{BF3EBC54-109D-4668-8834-C03B62DF7537}");
    EXPECT_EQ(idl["IWPAVCallBack"].kind, "dispinterface");
    EXPECT_EQ(idl["IWPAVCallBack"].uuid, NS_PLAT::guidToString(DIID_IWPAVCallBack));
    EXPECT_EQ(idl["IWPAVCallBack"].uuid, "{1888861D-A534-11D3-9445-00902730004E}");
    // The device record, which a record array's description names.
    ASSERT_EQ(idl.count("WinPakDeviceRecord"), 1u);
    EXPECT_EQ(idl["WinPakDeviceRecord"].kind, "struct");
    EXPECT_EQ(idl["WinPakDeviceRecord"].uuid, NS_PLAT::guidToString(GUID_WinPakDeviceRecord));
}

TEST(AccwIdl, ServerMethodsSitAtTheirPositions)
{
    auto idl = accwIdl();
    const auto& methods = idl["IMTSCBServer"].methods;
    // Positions 7 to 36 follow IDispatch's seven methods.
    ASSERT_EQ(methods.size(), 30u);
    const struct {
        size_t position;
        const char* name;
        size_t declared; // the position in the C++ declaration
    } cases[] = {
        {7, "InitServer", accwtest::methodPosition(&IMTSCBServer::InitServer)},
        {8, "CloseServer", accwtest::methodPosition(&IMTSCBServer::CloseServer)},
        {9, "Reserved09", accwtest::methodPosition(&IMTSCBServer::Reserved09)},
        {22, "Reserved22", accwtest::methodPosition(&IMTSCBServer::Reserved22)},
        {23, "Lock", accwtest::methodPosition(&IMTSCBServer::Lock)},
        {24, "Unlock", accwtest::methodPosition(&IMTSCBServer::Unlock)},
        {25, "Shunt", accwtest::methodPosition(&IMTSCBServer::Shunt)},
        {26, "Unshunt", accwtest::methodPosition(&IMTSCBServer::Unshunt)},
        {27, "Pulse", accwtest::methodPosition(&IMTSCBServer::Pulse)},
        {28, "Energize", accwtest::methodPosition(&IMTSCBServer::Energize)},
        {29, "DeEnergize", accwtest::methodPosition(&IMTSCBServer::DeEnergize)},
        {30, "PulseForSeconds", accwtest::methodPosition(&IMTSCBServer::PulseForSeconds)},
        {31, "Reserved31", accwtest::methodPosition(&IMTSCBServer::Reserved31)},
        {34, "Reserved34", accwtest::methodPosition(&IMTSCBServer::Reserved34)},
        {35, "GetStatus", accwtest::methodPosition(&IMTSCBServer::GetStatus)},
        {36, "ListConnectedDevices", accwtest::methodPosition(&IMTSCBServer::ListConnectedDevices)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(methods[c.position - 7].name, c.name);
        EXPECT_EQ(c.declared, c.position);
    }
    // The IDispatch methods before them, in the C++ declaration too.
    EXPECT_EQ(accwtest::methodPosition(&IMTSCBServer::GetTypeInfoCount), 3u);
    EXPECT_EQ(accwtest::methodPosition(&IMTSCBServer::Invoke), 6u);
}

TEST(AccwIdl, EventsCarryTheirDispids)
{
    auto idl = accwIdl();
    const auto& methods = idl["IWPAVCallBack"].methods;
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods[0].dispid, 1); // one event text
    EXPECT_EQ(methods[1].dispid, 2); // a server error
}
