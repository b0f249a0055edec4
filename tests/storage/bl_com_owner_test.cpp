// The owners of references and task memory, and the enumeration walk, against the simulated disk service's
// counters of live references and outstanding task memory.
#include "storage/bl_com_owner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "basic/bl_console.h"
#include "storage/bl_vds_basic.h"
#include "storage/bl_vds_disk_mgr.h"
#include "storage_test_util.h"
#include "winhost/wh_host.h"

using namespace storage_test;
using bl::BlComPtr;
using bl::BlTaskMem;
using bl::BlTaskMemRecord;

namespace {

// Hand-written objects for the answers the simulated service never gives (S_OK without an object). They
// live on the test's stack; Release only counts, so a test sees every reference the code gave back.
template <typename Interface>
class FakeObject : public Interface {
  public:
    winhost::HRESULT QueryInterface(winhost::REFIID, void** out) override {
        *out = nullptr;
        return winhost::E_NOINTERFACE;
    }
    winhost::ULONG AddRef() override { return static_cast<winhost::ULONG>(++references); }
    winhost::ULONG Release() override { return static_cast<winhost::ULONG>(--references); }

    int references = 1;  // the test's own
};

// An enumerator that answers Next from a script: each step a code and the object handed out with it (null
// for none). After the script it answers the end mark.
class ScriptedEnum : public FakeObject<winhost::IEnumVdsObject> {
  public:
    struct Step {
        winhost::HRESULT hr;
        winhost::IUnknown* object;
    };
    explicit ScriptedEnum(std::vector<Step> steps) : steps_(std::move(steps)) {}

    winhost::HRESULT Next(winhost::ULONG, winhost::IUnknown** objects, winhost::ULONG* fetched) override {
        if (next_ >= steps_.size()) {
            *objects = nullptr;
            *fetched = 0;
            return winhost::S_FALSE;
        }
        const Step& step = steps_[next_++];
        if (step.object != nullptr) step.object->AddRef();
        *objects = step.object;
        *fetched = step.object != nullptr ? 1 : 0;
        return step.hr;
    }
    winhost::HRESULT Skip(winhost::ULONG) override { return winhost::E_NOTIMPL; }
    winhost::HRESULT Reset() override { return winhost::E_NOTIMPL; }
    winhost::HRESULT Clone(winhost::IEnumVdsObject**) override { return winhost::E_NOTIMPL; }

  private:
    std::vector<Step> steps_;
    size_t next_ = 0;
};

// A pack that counts the calls made on it and carries none out.
class CountingPack : public FakeObject<winhost::IVdsPack> {
  public:
    winhost::HRESULT GetProperties(winhost::VDS_PACK_PROP*) override { return Called(); }
    winhost::HRESULT GetProvider(winhost::IUnknown**) override { return Called(); }
    winhost::HRESULT QueryVolumes(winhost::IEnumVdsObject**) override { return Called(); }
    winhost::HRESULT QueryDisks(winhost::IEnumVdsObject**) override { return Called(); }
    winhost::HRESULT CreateVolume(winhost::VDS_VOLUME_TYPE, winhost::VDS_INPUT_DISK*, winhost::LONG,
                                  winhost::ULONG, winhost::IVdsAsync**) override {
        return Called();
    }
    winhost::HRESULT AddDisk(winhost::VDS_OBJECT_ID, winhost::VDS_PARTITION_STYLE, winhost::BOOL) override {
        return Called();
    }
    winhost::HRESULT MigrateDisks(winhost::VDS_OBJECT_ID*, winhost::LONG, winhost::VDS_OBJECT_ID,
                                  winhost::BOOL, winhost::BOOL, winhost::HRESULT*, winhost::BOOL*) override {
        return Called();
    }
    winhost::HRESULT RemoveMissingDisk(winhost::VDS_OBJECT_ID) override { return Called(); }

    int calls = 0;

  private:
    winhost::HRESULT Called() {
        ++calls;
        return winhost::E_NOTIMPL;
    }
};

// An object that answers QueryInterface from a script: per interface id the code and the object handed out
// with it (null for none; the object gets a reference). Other ids get E_NOINTERFACE.
template <typename Interface>
class ScriptedObject : public FakeObject<Interface> {
  public:
    struct Answer {
        winhost::GUID iid;
        winhost::HRESULT hr;
        winhost::IUnknown* object;
    };
    winhost::HRESULT QueryInterface(winhost::REFIID iid, void** out) override {
        for (const Answer& answer : answers) {
            if (!(answer.iid == iid)) continue;
            if (answer.object != nullptr) answer.object->AddRef();
            *out = answer.object;  // the fakes derive from one interface: the same address
            return answer.hr;
        }
        *out = nullptr;
        return winhost::E_NOINTERFACE;
    }

    std::vector<Answer> answers;
};

// A provider named as the disk service names its dynamic one, its name and version in task memory.
class ScriptedProvider : public ScriptedObject<winhost::IVdsProvider> {
  public:
    winhost::HRESULT GetProperties(winhost::VDS_PROVIDER_PROP* prop) override {
        prop->pwszName = TaskText(u"Dynamic Provider");
        prop->pwszVersion = TaskText(u"1.0");
        return winhost::S_OK;
    }

  private:
    static winhost::WCHAR* TaskText(const std::u16string& text) {
        const size_t bytes = (text.size() + 1) * sizeof(winhost::WCHAR);
        auto* copy = static_cast<winhost::WCHAR*>(winhost::CoTaskMemAlloc(bytes));
        std::memcpy(copy, text.c_str(), bytes);
        return copy;
    }
};

class FakeSwProvider : public FakeObject<winhost::IVdsSwProvider> {
  public:
    winhost::HRESULT QueryPacks(winhost::IEnumVdsObject**) override { return winhost::E_NOTIMPL; }
    winhost::HRESULT CreatePack(winhost::IVdsPack**) override { return winhost::E_NOTIMPL; }
};

// A source pack whose move answers with a scripted code and per-disk result, and a target pack that tells
// its id.
class MovingPack : public CountingPack {
  public:
    MovingPack(winhost::HRESULT answer, winhost::HRESULT disk_result)
        : answer_(answer), disk_result_(disk_result) {}
    winhost::HRESULT GetProperties(winhost::VDS_PACK_PROP* prop) override {
        prop->id = winhost::GuidFromName("target-pack");
        return winhost::S_OK;
    }
    winhost::HRESULT MigrateDisks(winhost::VDS_OBJECT_ID*, winhost::LONG count, winhost::VDS_OBJECT_ID target,
                                  winhost::BOOL, winhost::BOOL, winhost::HRESULT* results,
                                  winhost::BOOL* reboot) override {
        ++calls;
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(target == winhost::GuidFromName("target-pack"));
        results[0] = disk_result_;
        *reboot = winhost::FALSE;
        return answer_;
    }

  private:
    winhost::HRESULT answer_, disk_result_;
};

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

// The result of a call that hands back an object and a code: the code as it is when the object came, and a
// failure whenever it did not (its own failure, else E_FAIL). For an array the length decides whether an
// array must have come.
TEST(BlObtained, NoObjectIsAlwaysAFailure) {
    using winhost::E_FAIL;
    using winhost::S_FALSE;
    using winhost::S_OK;
    constexpr winhost::HRESULT kIncomplete = winhost::VDS_S_PROPERTIES_INCOMPLETE;
    constexpr winhost::HRESULT kNotFound = static_cast<winhost::HRESULT>(0x80042405u);
    FakeObject<winhost::IUnknown> object;
    struct Row {
        bool object;
        winhost::HRESULT hr;
        winhost::HRESULT expected;
    };
    for (const Row& row : std::vector<Row>{{true, S_OK, S_OK},
                                           {true, S_FALSE, S_FALSE},
                                           {true, kIncomplete, kIncomplete},
                                           {true, kNotFound, kNotFound},
                                           {false, S_OK, E_FAIL},
                                           {false, S_FALSE, E_FAIL},
                                           {false, kIncomplete, E_FAIL},
                                           {false, kNotFound, kNotFound}}) {
        SCOPED_TRACE(testing::Message() << "object " << row.object << ", hr " << std::hex << row.hr);
        BlComPtr<winhost::IUnknown> owner;
        if (row.object) {
            object.AddRef();
            owner.reset(&object);
        }
        EXPECT_EQ(bl::BlObtained(owner, row.hr), row.expected);
    }
    EXPECT_EQ(object.references, 1);

    ComCounters before;
    struct ArrayRow {
        bool array;
        winhost::LONG count;
        winhost::HRESULT hr;
        winhost::HRESULT expected;
    };
    for (const ArrayRow& row :
         std::vector<ArrayRow>{{true, 2, S_OK, S_OK},
                               {true, 2, kIncomplete, kIncomplete},
                               {false, 0, S_OK, S_OK},  // an empty array may come as none
                               {false, 0, kNotFound, kNotFound},
                               {false, 2, S_OK, E_FAIL},  // a length without an array
                               {false, 1, kIncomplete, E_FAIL},
                               {false, 2, kNotFound, kNotFound}}) {
        SCOPED_TRACE(testing::Message()
                     << "array " << row.array << ", count " << row.count << ", hr " << std::hex << row.hr);
        BlTaskMem<winhost::VDS_DISK_EXTENT> array;
        if (row.array) array.reset(static_cast<winhost::VDS_DISK_EXTENT*>(winhost::CoTaskMemAlloc(16)));
        EXPECT_EQ(bl::BlObtainedArray(array, row.count, row.hr), row.expected);
    }
    EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
}

// S_OK from Next without an object ends the walk as a failure (E_FAIL) with the caller's text: the visitor is
// never handed a null object, and the objects seen before are released.
TEST(BlWalkVdsObjectsFake, AnAnswerWithoutAnObjectEndsTheWalkAsAFailure) {
    FakeObject<winhost::IUnknown> first;
    ScriptedEnum objects({{winhost::S_OK, &first}, {winhost::S_OK, nullptr}, {winhost::S_OK, &first}});
    bl::BlConsole::Capture console;
    std::vector<winhost::IUnknown*> seen;
    EXPECT_EQ(bl::BlWalkVdsObjects(&objects, BL_WALK_CONSOLE("walk: Next failed ,hr = %X\n"),
                                   [&](winhost::IUnknown* object) {
                                       seen.push_back(object);
                                       return 0;
                                   }),
              winhost::E_FAIL);
    EXPECT_EQ(seen, std::vector<winhost::IUnknown*>{&first});
    EXPECT_EQ(console.Out(), "walk: Next failed ,hr = 80004005\n");
    EXPECT_EQ(first.references, 1);
}

// The same answer to the disk scan over the software providers: the scan fails with its own line.
TEST(BlWalkVdsObjectsFake, TheProviderScanFailsOnAProviderThatDidNotCome) {
    ScriptedEnum providers({{winhost::S_OK, nullptr}});
    bl::BlConsole::Capture console;
    bl::BlVdsDiskMgr disks;
    std::vector<bl::BlVdsDiskInfo> found;
    EXPECT_EQ(disks._getDiskByScanSwProvider(&providers, found), winhost::E_FAIL);
    EXPECT_TRUE(found.empty());
    EXPECT_NE(console.Err().find("|pEnum->Next failed ,hr = 80004005\n"), std::string::npos) << console.Err();
}

// No operation to wait for is no success: E_FAIL.
TEST(BlVdsNullArguments, ReleasingNoOperationFails) {
    bl::BlVdsBasic basic;
    EXPECT_EQ(basic.releaseVdsAsync(nullptr), winhost::E_FAIL);
}

// A move from or into no pack is refused with E_POINTER before any call on the other pack (the conversions
// never hand it one; a direct caller may).
TEST(BlVdsNullArguments, NoPackToMoveFromOrIntoIsRefused) {
    bl::BlVdsDiskMgr disks;
    const winhost::GUID disk = winhost::GuidFromName("velbrin-disk-2");
    CountingPack pack;
    EXPECT_EQ(disks.migrateDiskToOtherPack(disk, nullptr, &pack), winhost::E_POINTER);
    EXPECT_EQ(disks.migrateDiskToOtherPack(disk, &pack, nullptr), winhost::E_POINTER);
    EXPECT_EQ(disks.migrateDiskToOtherPack(disk, nullptr, nullptr), winhost::E_POINTER);
    EXPECT_EQ(pack.calls, 0);
    EXPECT_EQ(pack.references, 1);
}

// Asking an owner for another interface: the answer as it is when the interface came, a failure whenever it
// did not (its own, else E_FAIL), and the target empty then.
TEST(BlComPtrFake, AnAnswerWithoutTheInterfaceIsAFailure) {
    using winhost::E_FAIL;
    using winhost::S_FALSE;
    using winhost::S_OK;
    constexpr winhost::HRESULT kNoInterface = winhost::E_NOINTERFACE;
    FakeObject<winhost::IUnknown> other;
    struct Row {
        winhost::HRESULT hr;
        bool object;
        winhost::HRESULT expected;
    };
    for (const Row& row : std::vector<Row>{{S_OK, true, S_OK},
                                           {S_FALSE, true, S_FALSE},
                                           {S_OK, false, E_FAIL},
                                           {S_FALSE, false, E_FAIL},
                                           {kNoInterface, false, kNoInterface}}) {
        SCOPED_TRACE(testing::Message() << "hr " << std::hex << row.hr << ", object " << row.object);
        ScriptedObject<winhost::IUnknown> asked;
        asked.answers = {{winhost::IID_IVdsDisk, row.hr, row.object ? &other : nullptr}};
        asked.AddRef();
        const BlComPtr<winhost::IUnknown> owner(&asked);
        BlComPtr<winhost::IUnknown> answer(&other);
        other.AddRef();  // a target that held something gives it back first
        EXPECT_EQ(owner.QueryInterface(winhost::IID_IVdsDisk, &answer), row.expected);
        EXPECT_EQ(static_cast<bool>(answer), row.object);
        EXPECT_EQ(other.references, row.object ? 2 : 1);
    }
    EXPECT_EQ(other.references, 1);
}

// The provider's software interface through its owner: 0 only with the interface there. A provider that
// answers S_OK without it, or its provider interface with a positive code, fails with E_FAIL and its line;
// the disk scan over such a provider fails with it rather than going on with no provider. Every reference
// and the provider's texts are given back.
TEST(BlGetProviderByUnkFake, NoInterfaceIsAFailure) {
    using winhost::E_FAIL;
    using winhost::IID_IVdsProvider;
    using winhost::IID_IVdsSwProvider;
    using winhost::S_FALSE;
    using winhost::S_OK;
    FakeSwProvider software;
    struct Row {
        const char* what;
        winhost::HRESULT provider_hr;  // the answer for the provider interface (with the object)
        bool provider_object;
        winhost::HRESULT software_hr;  // the answer for the software interface
        bool software_object;
        winhost::HRESULT expected;
        bool dynamic;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"both interfaces", S_OK, true, S_OK, true, S_OK, true, nullptr},
        {"no software interface", S_OK, true, S_OK, false, E_FAIL, true,
         "|pProvider->QueryInterface(IVdsSwProvider) failed: hr=80004005\n"},
        {"no provider interface", S_OK, false, S_OK, true, E_FAIL, false,
         "|pUnk->QueryInterface(IVdsProvider) failed: hr=80004005\n"},
        {"provider interface with a positive answer", S_FALSE, true, S_OK, true, E_FAIL, false,
         "|pUnk->QueryInterface(IVdsProvider) failed: hr=1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ComCounters before;
        ScriptedProvider provider;
        provider.answers = {{IID_IVdsProvider, row.provider_hr, row.provider_object ? &provider : nullptr},
                            {IID_IVdsSwProvider, row.software_hr, row.software_object ? &software : nullptr}};
        bl::BlConsole::Capture console;
        bl::BlVdsBasic basic;
        BlComPtr<winhost::IVdsSwProvider> out;
        bool dynamic = !row.dynamic;
        // The scan below would go on with no provider after a wrong answer here.
        ASSERT_EQ(basic._getProviderByUnk(&provider, IID_IVdsSwProvider, &out, &dynamic), row.expected);
        EXPECT_EQ(out.get(), row.expected == S_OK ? &software : nullptr);
        EXPECT_EQ(dynamic, row.dynamic);
        if (row.line != nullptr) {
            EXPECT_NE(console.Err().find(row.line), std::string::npos) << console.Err();
        }
        out.reset();
        if (row.expected != S_OK) {
            ScriptedEnum providers({{S_OK, &provider}});
            bl::BlVdsDiskMgr disks;
            std::vector<bl::BlVdsDiskInfo> found;
            EXPECT_EQ(disks._getDiskByScanSwProvider(&providers, found), E_FAIL);
            EXPECT_NE(console.Err().find("|failed to _getProviderByUnk,hr = 80004005\n"), std::string::npos)
                << console.Err();
        }
        EXPECT_EQ(provider.references, 1);
        EXPECT_EQ(software.references, 1);
        EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
    }
}

// A move answers with the disk's own entry of the per-disk results when that is a failure, whatever the
// call's own answer (S_OK, or the one it accepts as success); a failure of the call itself is its answer.
TEST(BlVdsDiskMoveFake, TheDisksOwnResultDecides) {
    constexpr winhost::HRESULT kAccepted = static_cast<winhost::HRESULT>(0x8004251Du);
    constexpr winhost::HRESULT kNotFound = winhost::VDS_E_OBJECT_NOT_FOUND;
    constexpr winhost::HRESULT kDenied = winhost::VDS_E_OPERATION_DENIED;
    struct Row {
        winhost::HRESULT answer;
        winhost::HRESULT disk_result;
        winhost::HRESULT expected;
    };
    for (const Row& row : std::vector<Row>{{winhost::S_OK, winhost::S_OK, winhost::S_OK},
                                           {winhost::S_OK, kNotFound, kNotFound},
                                           {kAccepted, winhost::S_OK, winhost::S_OK},
                                           {kAccepted, kNotFound, kNotFound},
                                           {kDenied, kNotFound, kDenied}}) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "answer " << row.answer << ", disk " << row.disk_result);
        MovingPack source(row.answer, row.disk_result);
        MovingPack target(winhost::E_UNEXPECTED, winhost::E_UNEXPECTED);
        bl::BlConsole::Capture console;
        bl::BlVdsDiskMgr disks;
        EXPECT_EQ(disks.migrateDiskToOtherPack(winhost::GuidFromName("velbrin-disk-2"), &source, &target),
                  row.expected);
        EXPECT_EQ(source.calls, 1);
        const bool disk_line =
            console.Err().find("|pPack->MigrateDisks did not move the disk ,hr = 80042405\n") !=
            std::string::npos;
        EXPECT_EQ(disk_line, row.expected == kNotFound) << console.Err();
    }
}

// The move on the simulated service: a disk that is not in the source pack is not found there. The service
// answers S_OK with that in the disk's entry, and the move fails with it; nothing moved. The same move of a
// disk that is there succeeds.
TEST(BlVdsDiskMove, ADiskNotInTheSourcePackIsNotMoved) {
    winhost::ScopedHost host;
    bl::BlConsole::Capture console;
    const auto pack_of = [&](uint32_t number) { return host.State().storage.FindDisk(number)->pack; };
    const winhost::GUID pack1 = pack_of(1), pack2 = pack_of(2);
    ComCounters before;
    {
        bl::BlVdsDiskMgr disks;
        winhost::IVdsService* service = nullptr;
        bool com = false;
        ASSERT_EQ(disks.getIVdsService(&service, &com), 0);
        BlComPtr<winhost::IVdsPack> source, target;
        ASSERT_EQ(disks.getPackByDiskGuid(winhost::GuidFromName("velbrin-disk-2"), service, &source), 0);
        ASSERT_EQ(disks.getDynamicVdsPack(service, &target), 0);
        winhost::ClearVdsJournal();
        EXPECT_EQ(
            disks.migrateDiskToOtherPack(winhost::GuidFromName("velbrin-disk-1"), source.get(), target.get()),
            winhost::VDS_E_OBJECT_NOT_FOUND);
        EXPECT_NE(console.Err().find("|pPack->MigrateDisks did not move the disk ,hr = 80042405\n"),
                  std::string::npos)
            << console.Err();
        bool called = false;
        for (const std::string& line : winhost::VdsJournal())
            called |= line.rfind("IVdsPack::MigrateDisks", 0) == 0;
        EXPECT_TRUE(called);
        EXPECT_TRUE(pack_of(1) == pack1);
        EXPECT_TRUE(pack_of(2) == pack2);

        EXPECT_EQ(
            disks.migrateDiskToOtherPack(winhost::GuidFromName("velbrin-disk-2"), source.get(), target.get()),
            0);
        const winhost::HostState moved = host.State();
        EXPECT_TRUE(moved.storage.IsDynamic(*moved.storage.FindDisk(2)));
        source.reset();
        target.reset();
        disks.releaseIVdsService(service, com);
    }
    EXPECT_EQ(winhost::VdsLiveReferences(), before.references);
    EXPECT_EQ(winhost::CoTaskMemOutstanding(), before.memory);
}

}  // namespace
