// The host tool's network-share commands:
//   share list                          REMOTE, then one indented line per connected letter
//   share add UNC                       a share that a server offers (\\server\share)
//   share drop UNC                      the share goes away with every letter connected to it
//   share connect LETTER UNC            a letter connected from outside the programs (UNC as spelled)
//   share disconnect LETTER
//   share fail add|get|cancel ERROR [--times N]   the networking call fails with ERROR (0 clears)
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

// Handles the host tool's network-share commands and provides their usage text for the tool's
// help. Each change reads the share list with SharesOf, edits that copy, and stores the whole list
// back with SetShares inside one ShareChange. A failing edit returns its text without calling
// SetShares. Shares are matched by UNC text and letters by their "X:" form, both without regard to
// case. The fail command instead edits the call-fault table, which is keyed by the networking
// function's name.
extern const char kShareUsage[];
const char kShareUsage[] =
    "  share list | share add UNC | share drop UNC     shares that servers offer (\\\\server\\share); a dropped\n"
    "                                         share takes its connected letters with it\n"
    "  share connect LETTER UNC | share disconnect LETTER   a drive letter connected from outside\n"
    "  share fail add|get|cancel ERROR [--times N]   WNetAddConnection2A / WNetGetConnectionA /\n"
    "                                         WNetCancelConnection2A fail with ERROR (0 clears)\n";

namespace {

int ShareFail(const std::string& text) {
    std::cerr << "winhost_tool: " << text << "\n";
    return 1;
}

// fn returns "" to accept its change, or a failure text. If the host cannot be updated, that is
// reported first; otherwise fn's text is printed. Either failure gives status 1.
int ShareChange(const std::function<std::string(HostState&)>& fn) {
    std::string error;
    DWORD rc = UpdateHost([&](HostState& s) {
        error = fn(s);
        return error.empty();
    });
    if (rc != ERROR_SUCCESS) return ShareFail("cannot change the host in " + HostDir());
    return error.empty() ? 0 : ShareFail(error);
}

// "\\server\share[\...]" with a server and a share name.
bool IsUnc(const std::string& text) {
    // Five characters is the shortest accepted form, "\\a\b". The second backslash at index 3
    // leaves a one-character server, and index 4 holds a one-character share.
    if (text.size() < 5 || text[0] != '\\' || text[1] != '\\') return false;
    size_t slash = text.find('\\', 2);
    return slash != std::string::npos && slash > 2 && slash + 1 < text.size();
}

// "Z:" from "Z", "z" or "z:"; "" when it is no drive letter.
std::string Letter(const std::string& text) {
    // Upper-cases the letter, so "z" and "Z:" both give "Z:". Connections are stored and compared
    // in this form.
    if (text.empty() || text.size() > 2 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
        (text.size() == 2 && text[1] != ':'))
        return "";
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])))) + ":";
}

bool Number(const std::string& text, uint32_t* value) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The empty check is needed because strtoull leaves end at the start of an empty string, where
    // *end is already the terminator. Base 0 also accepts hex such as "0x35".
    if (text.empty() || *end || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// -1 when the arguments are no share command.
int ShareCommand(const std::vector<std::string>& a) {
    if (a.size() == 1 && a[0] == "list") {
        for (const auto& share : ListShares()) {
            std::cout << share.remote << "\n";
            for (const auto& c : share.connections) std::cout << "  " << c.local << "\t" << c.remote << "\n";
        }
        return 0;
    }
    if (a.size() == 2 && (a[0] == "add" || a[0] == "drop")) {
        if (!IsUnc(a[1])) return ShareFail("a share is named \\\\server\\share");
        const bool add = a[0] == "add";
        return ShareChange([&](HostState& s) -> std::string {
            std::vector<ShareRecord> shares = SharesOf(s);
            // Adding a share that already exists stores the list unchanged and succeeds. Drop
            // erases the share together with its connections and returns at once, without
            // advancing past the erased element.
            for (auto it = shares.begin(); it != shares.end(); ++it) {
                if (!EqualNoCase(it->remote, a[1])) continue;
                if (!add) shares.erase(it);
                SetShares(s, shares);
                return "";
            }
            if (!add) return "no share " + a[1];
            shares.push_back(ShareRecord{a[1], {}});
            SetShares(s, shares);
            return "";
        });
    }
    if (a.size() == 3 && a[0] == "connect") {
        const std::string letter = Letter(a[1]);
        if (letter.empty()) return ShareFail("not a drive letter: " + a[1]);
        if (!IsUnc(a[2])) return ShareFail("a share is named \\\\server\\share");
        return ShareChange([&](HostState& s) -> std::string {
            std::vector<ShareRecord> shares = SharesOf(s);
            ShareRecord* target = nullptr;
            // Every share's connections are searched for the letter, so one letter cannot connect
            // to two shares. target points into the local copy, which SetShares then stores.
            for (auto& share : shares) {
                for (const auto& c : share.connections)
                    if (EqualNoCase(c.local, letter)) return letter + " is connected already";
                if (EqualNoCase(share.remote, a[2])) target = &share;
            }
            if (!target) return "no share " + a[2] + " (share add it first)";
            // The connection keeps the UNC as typed, which can differ in case from the share's
            // stored spelling.
            target->connections.push_back(ShareConnection{letter, a[2]});
            SetShares(s, shares);
            return "";
        });
    }
    if (a.size() == 2 && a[0] == "disconnect") {
        const std::string letter = Letter(a[1]);
        if (letter.empty()) return ShareFail("not a drive letter: " + a[1]);
        return ShareChange([&](HostState& s) -> std::string {
            std::vector<ShareRecord> shares = SharesOf(s);
            // Removes the first connection with this letter from whichever share holds it; the
            // share itself stays.
            for (auto& share : shares)
                for (auto it = share.connections.begin(); it != share.connections.end(); ++it)
                    if (EqualNoCase(it->local, letter)) {
                        share.connections.erase(it);
                        SetShares(s, shares);
                        return "";
                    }
            return letter + " is not connected";
        });
    }
    if ((a.size() == 3 || a.size() == 5) && a[0] == "fail") {
        std::string function;
        if (a[1] == "add") function = "WNetAddConnection2A";
        if (a[1] == "get") function = "WNetGetConnectionA";
        if (a[1] == "cancel") function = "WNetCancelConnection2A";
        CallFault fault;
        uint32_t times = 0;
        if (function.empty() || !Number(a[2], &fault.error)) return ShareFail("share fail add|get|cancel ERROR");
        if (a.size() == 5) {
            // The count must fit the int32_t it is cast to, and any word other than --times fails.
            if (a[3] != "--times" || !Number(a[4], &times) || times > 0x7FFFFFFF)
                return ShareFail("--times takes a count");
            fault.times = static_cast<int32_t>(times);
        }
        return ShareChange([&](HostState& s) -> std::string {
            // Error 0 removes the function's fault entirely. Any other value replaces the whole
            // entry, so after and times go back to CallFault's defaults unless --times was given.
            if (fault.error == 0)
                s.faults.calls.erase(function);
            else
                s.faults.calls[function] = fault;
            return "";
        });
    }
    return -1;
}
