// The owners of references and task memory, and the enumeration walk, against the simulated disk service's
// counters of live references and outstanding task memory.
#include "storage/bl_com_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "basic/bl_console.h"
#include "storage/bl_vds_basic.h"
#include "storage_test_util.h"
#include "winhost/wh_host.h"

using namespace storage_test;
using bl::BlComPtr;
using bl::BlTaskMem;
using bl::BlTaskMemRecord;

namespace {

// The loaded service of a fresh default host, released (and COM undone) at the end.
class BlComOwner : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(basic_.getIVdsService(&service_, &com_), 0); }
    void TearDown() override { basic_.releaseIVdsService(service_, com_); }

    // The software providers' enumerator, owned.
    BlComPtr<winhost::IEnumVdsObject> Providers() {
        BlComPtr<winhost::IEnumVdsObject> providers;
        EXPECT_EQ(service_->QueryProviders(winhost::VDS_QUERY_SOFTWARE_PROVIDERS, providers.put()),
                  winhost::S_OK);
        return providers;
    }
    // Disk 1 of the default machine.
    BlComPtr<winhost::IVdsDisk> Disk1() {
        BlComPtr<winhost::IUnknown> unknown;
        EXPECT_EQ(
            service_->GetObject(winhost::GuidFromName("velbrin-disk-1"), winhost::VDS_OT_DISK, unknown.put()),
            winhost::S_OK);
        BlComPtr<winhost::IVdsDisk> disk;
        EXPECT_EQ(unknown.QueryInterface(winhost::IID_IVdsDisk, &disk), winhost::S_OK);
        return disk;
    }

    winhost::ScopedHost host_;
    bl::BlVdsBasic basic_;
    winhost::IVdsService* service_ = nullptr;
    bool com_ = false;
};

TEST_F(BlComOwner, AReferenceIsReleasedOnceWhateverPathItTakes) {
    ComCounters before;
    {
        BlComPtr<winhost::IEnumVdsObject> providers = Providers();
        ASSERT_TRUE(providers);
        // The enumerator and the references it holds on its objects.
        const int64_t held = winhost::VdsLiveReferences();
        EXPECT_GT(held, before.references);
        BlComPtr<winhost::IEnumVdsObject> moved = std::move(providers);
        EXPECT_FALSE(providers);
        EXPECT_EQ(winhost::VdsLiveReferences(), held);  // a move holds the one reference
        BlComPtr<winhost::IEnumVdsObject> assigned;
        assigned = std::move(moved);
        EXPECT_EQ(winhost::VdsLiveReferences(), held);
        // A slot filled again releases what it held.
        ASSERT_EQ(service_->QueryProviders(winhost::VDS_QUERY_SOFTWARE_PROVIDERS, assigned.put()),
                  winhost::S_OK);
        EXPECT_EQ(winhost::VdsLiveReferences(), held);
        // A second interface is a second reference, released by its own owner.
        BlComPtr<winhost::IUnknown> unknown;
        ASSERT_EQ(assigned.QueryInterface(winhost::IID_IUnknown, &unknown), winhost::S_OK);
        EXPECT_EQ(winhost::VdsLiveReferences(), held + 1);
        unknown.reset();
        EXPECT_EQ(winhost::VdsLiveReferences(), held);
        // An interface the object lacks leaves the target empty.
        BlComPtr<winhost::IVdsDisk> not_a_disk;
        EXPECT_EQ(assigned.QueryInterface(winhost::IID_IVdsDisk, &not_a_disk), winhost::E_NOINTERFACE);
        EXPECT_FALSE(not_a_disk);
        // Nothing held: no call, E_POINTER.
        BlComPtr<winhost::IEnumVdsObject> empty;
        EXPECT_EQ(empty.QueryInterface(winhost::IID_IUnknown, &unknown), winhost::E_POINTER);
        // A detached reference is the caller's to release.
        winhost::IEnumVdsObject* raw = assigned.detach();
        EXPECT_FALSE(assigned);
        EXPECT_EQ(winhost::VdsLiveReferences(), held);
        raw->Release();
    }
    EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
    EXPECT_EQ(winhost::VdsLiveObjects(), before.objects);
}

TEST_F(BlComOwner, TaskMemoryBlocksAndRecordTextsAreFreed) {
    ComCounters before;
    {
        bl::BlTaskMemString text(static_cast<winhost::WCHAR*>(winhost::CoTaskMemAlloc(8)));
        EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory + 1);
        BlTaskMem<winhost::VDS_DISK_EXTENT> extents;
        winhost::LONG count = 0;
        BlComPtr<winhost::IVdsDisk> disk = Disk1();
        ASSERT_EQ(disk->QueryExtents(extents.put(), &count), winhost::S_OK);
        ASSERT_GT(count, 0);
        ASSERT_EQ(disk->QueryExtents(extents.put(), &count), winhost::S_OK);  // the first array is freed
        EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory + 2);
        // A disk's five texts, filled twice into one owner; "properties incomplete" fills them too.
        host_.SetCallFault("IVdsDisk::GetProperties", winhost::VDS_S_PROPERTIES_INCOMPLETE);
        BlTaskMemRecord<winhost::VDS_DISK_PROP> prop;
        ASSERT_EQ(disk->GetProperties(prop.put()), winhost::VDS_S_PROPERTIES_INCOMPLETE);
        ASSERT_NE(prop->pwszName, nullptr);
        EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory + 7);
        ASSERT_EQ(disk->GetProperties(prop.put()), winhost::VDS_S_PROPERTIES_INCOMPLETE);
        EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory + 7);
        // The other records: a provider's name and version, a pack's name, a volume's name.
        BlTaskMemRecord<winhost::VDS_PACK_PROP> pack_prop;
        BlComPtr<winhost::IVdsPack> pack;
        ASSERT_EQ(disk->GetPack(pack.put()), winhost::S_OK);
        ASSERT_EQ(pack->GetProperties(pack_prop.put()), winhost::S_OK);
        BlTaskMemRecord<winhost::VDS_PROVIDER_PROP> provider_prop;
        BlComPtr<winhost::IUnknown> provider_unknown;
        ASSERT_EQ(pack->GetProvider(provider_unknown.put()), winhost::S_OK);
        BlComPtr<winhost::IVdsProvider> provider;
        ASSERT_EQ(provider_unknown.QueryInterface(winhost::IID_IVdsProvider, &provider), winhost::S_OK);
        ASSERT_EQ(provider->GetProperties(provider_prop.put()), winhost::S_OK);
        EXPECT_NE(provider_prop->pwszVersion, nullptr);
        BlComPtr<winhost::IEnumVdsObject> volumes;
        ASSERT_EQ(pack->QueryVolumes(volumes.put()), winhost::S_OK);
        BlComPtr<winhost::IUnknown> unknown;
        winhost::ULONG fetched = 0;
        ASSERT_EQ(volumes->Next(1, unknown.put(), &fetched), winhost::S_OK);
        BlComPtr<winhost::IVdsVolume> volume;
        ASSERT_EQ(unknown.QueryInterface(winhost::IID_IVdsVolume, &volume), winhost::S_OK);
        BlTaskMemRecord<winhost::VDS_VOLUME_PROP> volume_prop;
        ASSERT_EQ(volume->GetProperties(volume_prop.put()), winhost::S_OK);
        EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory + 7 + 1 + 2 + 1);
        // A detached block is the caller's.
        winhost::WCHAR* raw = text.detach();
        EXPECT_FALSE(text);
        winhost::CoTaskMemFree(raw);
    }
    EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
    EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
}

// The default machine has two software providers.
TEST_F(BlComOwner, TheWalkVisitsEveryObjectAndReleasesEach) {
    ComCounters before;
    int seen = 0;
    EXPECT_EQ(bl::BlWalkVdsObjects(Providers().get(), BL_WALK_UNREPORTED,
                                   [&](winhost::IUnknown* object) {
                                       EXPECT_NE(object, nullptr);
                                       ++seen;
                                       return 0;
                                   }),
              0);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
    EXPECT_EQ(winhost::VdsLiveObjects(), before.objects);
}

TEST_F(BlComOwner, TheWalkStopsOnTheVisitorsFailureOrEnd) {
    ComCounters before;
    struct Case {
        bool step;  // the visitor answers a BlWalkStep, else an int
        int code;
        int expect_seen;
        int expect_result;
    };
    for (const Case& c : std::vector<Case>{{false, 7, 1, 7}, {true, 0, 1, 0}, {true, 9, 1, 9}}) {
        int seen = 0;
        int result = -1;
        if (c.step) {
            result = bl::BlWalkVdsObjects(Providers().get(), BL_WALK_UNREPORTED, [&](winhost::IUnknown*) {
                ++seen;
                return bl::BlWalkEnd(c.code);
            });
        } else {
            result = bl::BlWalkVdsObjects(Providers().get(), BL_WALK_UNREPORTED, [&](winhost::IUnknown*) {
                ++seen;
                return c.code;
            });
        }
        EXPECT_EQ(seen, c.expect_seen);
        EXPECT_EQ(result, c.expect_result);
        EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
    }
}

// A failed Next ends the walk with its code and the call site's text; a positive code other than the end mark
// ends it too, and the object Next handed out with it is released.
TEST_F(BlComOwner, AFailedNextEndsTheWalkWithTheCallersText) {
    struct Case {
        winhost::DWORD staged;
        bool negative_only;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {0x80042405u, false, "walk: Next failed ,hr = 80042405\n"},
        {0x80042405u, true, "walk: Next failed ,hr = 80042405\n"},
        {0x00042715u, false, "walk: Next failed ,hr = 42715\n"},
        {0x00042715u, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        host_.SetCallFault("IEnumVdsObject::Next", c.staged, 1, 1);  // the second object, once
        ComCounters before;
        bl::BlConsole::Capture console;
        int seen = 0;
        bl::BlWalkReport report = BL_WALK_CONSOLE("walk: Next failed ,hr = %X\n");
        report.negative_only = c.negative_only;
        int result = bl::BlWalkVdsObjects(Providers().get(), report, [&](winhost::IUnknown*) {
            ++seen;
            return 0;
        });
        EXPECT_EQ(result, static_cast<int>(c.staged));
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(console.Out(), c.printed);
        EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
        EXPECT_EQ(winhost::VdsLiveObjects(), before.objects);
    }
}

}  // namespace
