#pragma once
// BfApplication: the start-up of qov_win_agent. Reads the command line, checks and re-arms the last-exit
// marker, creates the agent and starts it, then idles for the life of the process.
#include <string>

// Handed to the agent singleton's Init.
struct QovAgentInitParam {
    std::string config_dir;
    std::string config_file;
};

// Makes the directory of the running executable the current directory.
void ChangeToExeDirectory();

class BfApplication {
  public:
    BfApplication() = default;
    ~BfApplication() = default;
    BfApplication(const BfApplication&) = delete;
    BfApplication& operator=(const BfApplication&) = delete;

    // The whole start-up: 0 after help or version, -1 on a failure; does not return after a good start.
    int bf_main(int argc, char** argv);

    bool parse_args(int argc, char** argv);
    // The program name from the first command-line word: the text after the last separator ("\" or "/")
    // up to its last ".", or the whole file name when it has no ".".
    void set_program_name(const char* first_word);
    void apply_defaults();
    void print_error(const std::string& text, bool with_hint);
    void print_usage();
    void print_version();
    // The previous run's status from the marker (re-armed with "1"), or -1 when it cannot be opened.
    int check_last_exit();
    bool init_service();
    bool start_service();
    // Makes the marker hold exactly the status character; 0, or -1 when it cannot be opened.
    int set_exit_status(char status);

    const std::string& program_name() const { return program_name_; }
    const std::string& config_dir() const { return config_dir_; }
    const std::string& config_file() const { return config_file_; }
    bool exit_flag() const { return exit_flag_; }
    // The marker's path: the settings directory (with a separator) followed by "qovagent.exit".
    std::string marker_path() const;

  private:
    std::string config_dir_;
    std::string config_file_;
    std::string program_name_;
    bool exit_flag_ = false;
};
