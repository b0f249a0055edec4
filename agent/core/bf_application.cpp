/*
 * Runs the program's start-up in a fixed order. parse_args fills the settings directory, the file
 * name and the program name. check_last_exit reads the marker file in that directory and re-arms
 * it. init_service and start_service hand the settings to the agent singleton and start it, and
 * bf_main then sleeps for good. Every start writes '1' to the marker, so a run that ends without
 * set_exit_status writing another character is logged as abnormal by the next start.
 */
#include "agent/core/bf_application.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "agent/core/qov_agent.h"
#include "basic/bl_arg_parser.h"
#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "basic/bl_log.h"
#include "basic/bl_process.h"

namespace {

// Joined to config_dir_ by marker_path, which relies on apply_defaults having ended the directory
// with a separator.
constexpr const char* kMarkerName = "qovagent.exit";

// The option table. The rows named "directory" and "file" are aliases of "d" and "f", so that the long
// forms the usage text shows are accepted too.
const bl::BlArgOption kOptions[] = {
    {'h', "help", 0},
    {'v', "version", 0},
    {'d', "config directory", 1},
    {'f', "config file name", 1},
    {'d', "directory", 1},
    {'f', "file", 1},
    {0, nullptr, 0},
};

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

void ChangeToExeDirectory() {
    // The executable's own path, of any length, cut after its last separator.
    const std::string dir = bl::BlProcess::GetExeDir();
    if (dir.empty()) return;
    // A failed chdir is only reported, so start-up goes on in the old current directory.
    if (chdir(dir.c_str()) != 0) {
        bl::BlConsole::Err("cannot change to the program's directory " + dir + "\n");
    }
}

int BfApplication::bf_main(int argc, char** argv) {
    if (!parse_args(argc, argv)) return -1;
    // Help or version ends the run with 0 before the marker is read or re-armed.
    if (exit_flag_) return 0;
    // Only -1 is an error. Any other non-zero value is an abnormal last exit, e.g. 1 from a marker
    // still holding '1'.
    const int status = check_last_exit();
    if (status == -1) {
        std::cerr << "check last exit status error" << std::endl;
        return -1;
    }
    if (status != 0) {
        BL_SYS_LOG("************%s.exe last exit abnormally************", program_name_.c_str());
    } else {
        BL_SYS_LOG("************%s.exe last exit normally************", program_name_.c_str());
    }
    if (!init_service()) {
        std::cerr << "init service error" << std::endl;
        return -1;
    }
    // The same singleton init_service initialised.
    IService& service = bl::BlSingleton<qov::QOVAgent>::Instance();
    service.BeforeStart(status);
    if (!start_service()) {
        std::cerr << "start service error" << std::endl;
        return -1;
    }
    // Start returned true; from here the main thread only keeps the process alive, waking once a
    // second.
    for (;;) bl::BlClock::Sleep(1000);
}

bool BfApplication::parse_args(int argc, char** argv) {
    // When argc is 0 there is no first word, and the name stays empty.
    set_program_name(argc > 0 ? argv[0] : nullptr);
    bl::BlArgParser parser(argc, argv, kOptions, false);
    if (!parser.GetError().empty()) {
        print_error(parser.GetError(), true);
        return false;
    }
    for (int i = 0; i < parser.GetCount(); ++i) {
        const int option = parser.GetOption(i);
        if (option == 0) break;  // operands are ignored
        // A repeated -d or -f keeps the last value given.
        if (option == 'd') {
            config_dir_ = parser.GetArgument(i);
        } else if (option == 'f') {
            config_file_ = parser.GetArgument(i);
        } else if (option == 'h') {
            // Returns before apply_defaults, leaving the settings empty; bf_main stops on
            // exit_flag_ before they are used.
            print_usage();
            exit_flag_ = true;
            return true;
        } else if (option == 'v') {
            print_version();
            exit_flag_ = true;
            return true;
        }
    }
    apply_defaults();
    return true;
}

void BfApplication::set_program_name(const char* first_word) {
    program_name_.clear();
    if (first_word == nullptr) return;
    std::string word = first_word;
    // Worked examples: "C:\bin\agent.v2.exe" gives file "agent.v2.exe" and name "agent.v2";
    // "./agent" gives "agent".
    const size_t separator = word.find_last_of("/\\");
    std::string file = separator == std::string::npos ? word : word.substr(separator + 1);
    const size_t dot = file.rfind('.');
    program_name_ = dot == std::string::npos ? file : file.substr(0, dot);
}

void BfApplication::apply_defaults() {
    // Worked examples: "" becomes "./", "/etc/qov" becomes "/etc/qov/", and "conf\" is left as it
    // is.
    if (config_dir_.empty()) config_dir_ = "./";
    // One settings directory for the agent's settings, the link's and the marker alike.
    if (!IsSeparator(config_dir_.back())) config_dir_ += "/";
    if (config_file_.empty()) config_file_ = "qovagent.conf";
}

void BfApplication::print_error(const std::string& text, bool with_hint) {
    if (!text.empty()) std::cout << program_name_ << ": " << text << std::endl;
    if (with_hint) {
        std::cout << "Try '" << program_name_ << " -h or --help' for more information." << std::endl;
    }
}

void BfApplication::print_usage() {
    std::cout << "Usage: " << program_name_
              << " [options]\nOptions:\n  -h, --help\t\tDisplay this help message and exit.\n  -v, --version\t\t"
                 "Display version information and exit.\n  -d, --directory\tThe directory of config\n  -f, "
                 "--file\t\tThe config file name for this program.\n"
              << std::endl;
}

void BfApplication::print_version() {
    std::cout << "v" << 1 << "." << 0 << std::endl;
}

std::string BfApplication::marker_path() const {
    return config_dir_ + kMarkerName;
}

int BfApplication::check_last_exit() {
    const std::string path = marker_path();
    std::ifstream probe(path);
    if (probe.is_open()) {
        probe.close();
        // Opened again for reading and writing, so the character just read can be overwritten in
        // place.
        std::fstream marker(path, std::ios::in | std::ios::out);
        if (!marker.is_open()) return -1;
        // c keeps '1' when the file holds nothing to read, so an empty marker counts as abnormal.
        char c = '1';
        marker >> c;
        // Any character counts: '0' gives 0, '1' gives 1, and 'a' gives 49.
        int status = c - '0';
        // -1 means "cannot be opened"; a stray "/" is an abnormal exit like any other character.
        if (status == -1) status = 1;
        // Only the first character is overwritten with '1'; any characters after it stay.
        marker.seekp(0);
        marker << '1';
        marker.close();
        return status;
    }
    // With no marker yet, a new one holding '1' is created and the run counts as a normal first
    // start (0).
    std::ofstream marker(path, std::ios::out | std::ios::trunc);
    if (!marker.is_open()) return -1;
    marker << '1';
    return 0;
}

bool BfApplication::init_service() {
    QovAgentInitParam param{config_dir_, config_file_};
    bl::BlSingleton<qov::QOVAgent>& agent = bl::BlSingleton<qov::QOVAgent>::Instance();
    return agent.Init(&param);
}

bool BfApplication::start_service() {
    IService& service = bl::BlSingleton<qov::QOVAgent>::Instance();
    return service.Start();
}

int BfApplication::set_exit_status(char status) {
    // Truncating first leaves the marker holding exactly one character.
    std::ofstream marker(marker_path(), std::ios::out | std::ios::trunc);
    if (!marker.is_open()) return -1;
    marker << status;
    return 0;
}
