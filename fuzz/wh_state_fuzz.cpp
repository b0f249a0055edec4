// Arbitrary bytes as the simulated host's state file. The host's loader must never crash or throw: it takes
// the state or refuses it. A refused state must make the facilities fail with 21 (ERROR_NOT_READY) and a line
// on standard error that says why. A taken one must be the state the facilities see, and must be written and
// read back to the same text, since every change of the host rewrites the file from the records.
//
// The input is loaded once, by the host from its file: that load is the parse of the input, so the target
// does not parse it a second time in memory. What the host holds is then written out and read back once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "winhost/wh_host_counters.h"
#include "winhost/winhost.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The input becomes the host directory's state file, rewritten in place through a descriptor kept open: at
// the start of every input the host holds no state (a refused one is never kept, and a taken one is let go
// at the end of its input), so the host loads this file afresh whatever its inode and time stamps. The host
// replaces the file by a rename whenever it writes a state (a staged fault a call consumed): the file the
// path names then is opened anew.
class StateFile {
  public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}
    void Write(const uint8_t* data, size_t size) {
        const uint64_t stores = winhost::GetHostCounters().stores;
        if (fd_ < 0 || stores != stores_) {
            if (fd_ >= 0) Check(close(fd_) == 0);
            fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            Check(fd_ >= 0);
            stores_ = stores;
            size_ = -1;  // not known: cut to size below
        }
        Check(size == 0 || pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size));
        const off_t length = static_cast<off_t>(size);
        if (size_ < 0 || length < size_) Check(ftruncate(fd_, length) == 0);  // a longer one grew by the write
        size_ = length;
    }

  private:
    std::string path_;
    int fd_ = -1;
    uint64_t stores_ = 0;
    off_t size_ = -1;  // the file's size, as this object left it
};

// What the host says on standard error while its calls run is taken in memory, so that the fuzzer's output
// stays readable and the complaint can be checked. The host writes its complaints through the C stream
// `stderr`, a variable the C library lets a program point at another stream; for the length of a capture it
// names a stream that appends to a string, which costs no system call. Descriptor 2 stays the terminal's,
// for libFuzzer's and the sanitizers' reports.
class StderrCapture {
  public:
    StderrCapture() {
        cookie_io_functions_t io = {};
        io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
            static_cast<std::string*>(cookie)->append(data, size);
            return static_cast<ssize_t>(size);
        };
        stream_ = fopencookie(&text_, "w", io);
        Check(stream_ != nullptr);
        Check(setvbuf(stream_, nullptr, _IONBF, 0) == 0);  // each write reaches the string at once
    }
    void Begin() {
        text_.clear();
        real_ = stderr;
        stderr = stream_;
    }
    // What was written since Begin().
    const std::string& End() {
        stderr = real_;
        return text_;
    }

  private:
    std::string text_;
    FILE* stream_ = nullptr;
    FILE* real_ = nullptr;
};

// A host directory whose state file the host refuses. Loading it makes the host let go of the state it holds,
// so that a taken input's state is freed within that input, as everything else it allocates is: libFuzzer
// runs an input a second time (and may search for leaks) whenever the input allocated more than it freed.
class RefusedHost {
  public:
    RefusedHost() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/wh_state_fuzz-refused-XXXXXX";
        Check(mkdtemp(&pattern[0]) != nullptr);
        dir_ = pattern;
        int fd = open((dir_ + "/host.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        Check(fd >= 0 && write(fd, "-", 1) == 1 && close(fd) == 0);
    }
    ~RefusedHost() { winhost::RemoveTree(dir_); }
    // Selects this directory for one load, then the one in use before.
    void Load() {
        const std::string previous = winhost::HostDir();
        winhost::SetHostDir(dir_);
        Check(winhost::ReadHost([](const winhost::HostState&) {}) == winhost::ERROR_NOT_READY);
        winhost::SetHostDir(previous);
    }

  private:
    std::string dir_;
};

// Every facility that reads the state, on a state the loader took: each must answer within its buffers.
// The walk is one host transaction: every call acts on the state loaded from the file once, instead of
// checking the file and taking its lock per call; staged faults the calls consume are written back once.
void ReadThroughTheFacilities(const winhost::HostState& state) {
    using namespace winhost;
    HostTransaction transaction;
    Check(transaction.Ok());
    // Services: the whole list in pieces, and each service's status.
    if (SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
        std::vector<unsigned char> buffer(512);
        DWORD needed = 0, returned = 0, resume = 0;
        for (int round = 0; round < 64; ++round) {
            BOOL done = EnumServicesStatusA(manager, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL,
                                            reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                                            static_cast<DWORD>(buffer.size()), &needed, &returned, &resume);
            if (done || GetLastError() != ERROR_MORE_DATA) break;
            if (returned == 0) buffer.resize(needed + sizeof(ENUM_SERVICE_STATUSA));
        }
        for (const SvcRecord& record : state.services) {
            if (record.name.find('\0') != std::string::npos) continue;
            if (SC_HANDLE service = OpenServiceA(manager, record.name.c_str(), SERVICE_QUERY_STATUS)) {
                SERVICE_STATUS status;
                QueryServiceStatus(service, &status);
                CloseServiceHandle(service);
            }
        }
        CloseServiceHandle(manager);
    }
    // Adapters and addresses, with the size protocol: ask, then fetch into what was asked for.
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) == ERROR_BUFFER_OVERFLOW) {
        std::vector<unsigned char> buffer(size);
        GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    size = 0;
    if (GetAdaptersAddresses(AF_UNSPEC_WIN, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size) ==
        ERROR_BUFFER_OVERFLOW) {
        std::vector<unsigned char> buffer(size);
        GetAdaptersAddresses(AF_UNSPEC_WIN, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    size = 0;
    if (GetIpAddrTable(nullptr, &size, TRUE) == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<unsigned char> buffer(size);
        GetIpAddrTable(reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data()), &size, TRUE);
    }
    size = 0;
    if (GetIpForwardTable(nullptr, &size, TRUE) == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<unsigned char> buffer(size);
        GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data()), &size, TRUE);
    }
    // System facts.
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    RTL_OSVERSIONINFOEXW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    RtlGetVersion(&version);
    DWORD length = 0;
    if (!GetLogicalProcessorInformation(nullptr, &length) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(
            length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
        GetLogicalProcessorInformation(records.data(), &length);
    }
    MEMORYSTATUSEX memory;
    std::memset(&memory, 0, sizeof memory);
    memory.dwLength = sizeof memory;
    GlobalMemoryStatusEx(&memory);
    char path[MAX_PATH];
    UINT needed = GetSystemDirectoryA(path, sizeof path);
    if (needed > sizeof path) {
        std::string longer(needed, '\0');
        GetSystemDirectoryA(&longer[0], needed);
    }
    SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path);
    // The registry: every key the state names, down from the roots, and every value it holds.
    struct Walk {
        static void Key(HKEY key, const RegKeyRecord& record, int depth) {
            for (const RegValueRecord& value : record.values) {
                if (value.name.find('\0') != std::string::npos) continue;
                DWORD type = 0, data_size = 0;
                if (RegQueryValueExA(key, value.name.c_str(), nullptr, &type, nullptr, &data_size) ==
                    ERROR_SUCCESS) {
                    std::vector<BYTE> data(data_size + 1);
                    DWORD room = data_size;
                    RegQueryValueExA(key, value.name.c_str(), nullptr, &type, data.data(), &room);
                }
            }
            for (DWORD index = 0;; ++index) {
                char name[256];
                DWORD name_length = sizeof name;
                if (RegEnumKeyExA(key, index, name, &name_length, nullptr, nullptr, nullptr, nullptr) !=
                    ERROR_SUCCESS)
                    break;
            }
            if (depth >= 8) return;
            for (const RegKeyRecord& child : record.keys) {
                if (child.name.find('\0') != std::string::npos) continue;
                HKEY opened = nullptr;
                if (RegOpenKeyExA(key, child.name.c_str(), 0, KEY_READ, &opened) == ERROR_SUCCESS) {
                    Key(opened, child, depth + 1);
                    RegCloseKey(opened);
                }
            }
        }
    };
    const std::pair<const char*, HKEY> roots[] = {{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                                  {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                                                  {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                                                  {"HKEY_USERS", HKEY_USERS}};
    for (const auto& root : roots) {
        auto found = state.registry.find(root.first);
        if (found != state.registry.end()) Walk::Key(root.second, found->second, 0);
    }
    // WMI: the classes the state holds rows of, and the disk classes made from the disk section.
    if (SUCCEEDED(CoInitializeEx(nullptr, 0))) {
        std::unique_ptr<WbemLocator> locator;
        std::unique_ptr<WbemServices> services;
        if (SUCCEEDED(CoCreateWbemLocator(&locator)) &&
            SUCCEEDED(locator->ConnectServer("ROOT\\CIMV2", &services))) {
            std::vector<std::string> classes = {"Win32_DiskDrive", "Win32_DiskPartition"};
            for (const std::string& name : state.wmi.getMemberNames()) classes.push_back(name);
            for (const std::string& name : classes) {
                std::unique_ptr<WbemEnumerator> rows;
                if (FAILED(services->ExecQuery("WQL", "SELECT * FROM " + name + " WHERE Index = 0", &rows)))
                    continue;
                std::unique_ptr<WbemObject> row;
                ULONG returned = 0;
                while (rows->Next(&row, &returned) == S_OK && returned == 1) {
                    for (const auto& property : row->properties) {
                        WbemValue value;
                        row->Get(property.first, &value);
                    }
                }
            }
        }
        CoUninitialize();
    }
    Check(transaction.End() == ERROR_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One host directory for the whole run, on tmpfs where there is one: the input is written to its state
    // file for every input.
    static winhost::ScopedHost* host = [] {
        const char* tmp = std::getenv("TMPDIR");
        if ((tmp == nullptr || *tmp == '\0') && access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
        return new winhost::ScopedHost();
    }();
    static StderrCapture* capture = new StderrCapture();
    static RefusedHost* refused = new RefusedHost();
    static StateFile* state_file = new StateFile(host->Dir() + "/host.json");
    static const bool cleanup = [] {
        std::atexit([] {
            delete refused;
            delete host;
        });
        return true;
    }();
    (void)cleanup;

    // The bytes as the host directory's state file; the host's load of it is the parse under test. A facility
    // loads it first: a refused state must make it fail with 21 and complain, and the host keeps no refused
    // state, so every further call would only load it again.
    state_file->Write(data, size);
    capture->Begin();
    winhost::DWORD name_size = 0;
    bool named = false;
    try {
        named = winhost::GetComputerNameA(nullptr, &name_size);
    } catch (...) {
        Check(false);  // the loader promises never to throw
    }
    Check(!named);  // no buffer: at best the size it needs
    if (winhost::GetLastError() == winhost::ERROR_NOT_READY) {
        const std::string& complaint = capture->End();
        if (!complaint.empty()) {
            Check(complaint.rfind("winhost: ", 0) == 0);
            Check(complaint.find(": read error") == std::string::npos);  // a refusal says what is wrong
            return 0;
        }
        capture->Begin();  // no complaint: a staged fault of the call, on a state the host took
    }

    // Taken: what the host holds, written out as every change of the host writes it.
    std::string text;
    Check(winhost::ReadHost([&](const winhost::HostState& s) { text = winhost::StateToJsonText(s); }) ==
          winhost::ERROR_SUCCESS);
    // ...must read back as the same state.
    winhost::HostState state;
    try {
        std::string error;
        Check(winhost::StateFromJsonText(text, &state, &error));
        Check(winhost::StateToJsonText(state) == text);
    } catch (...) {
        Check(false);
    }

    // The facilities see that state.
    std::string name(state.system.computer_name.size() + 1, '\0');
    name_size = static_cast<winhost::DWORD>(name.size());
    named = winhost::GetComputerNameA(&name[0], &name_size);
    if (state.faults.calls.count("GetComputerNameA") == 0) {
        Check(named && name_size == state.system.computer_name.size());
        Check(name.compare(0, name_size, state.system.computer_name) == 0);
    }
    ReadThroughTheFacilities(state);
    refused->Load();
    capture->End();
    return 0;
}
