#pragma once
// IService: what the program's start-up drives. Init prepares everything, Start starts the threads; the
// other hooks exist for an orderly stop, which this program never makes.
class IService {
  public:
    virtual bool Init(const char* config_dir, const char* config_file) = 0;
    // Told the status read from the last-exit marker before the start.
    virtual void BeforeStart(int last_exit_status) = 0;
    virtual bool Start() = 0;
    virtual void AfterStart() = 0;
    virtual void BeforeStop() = 0;
    virtual void Stop() = 0;
    virtual void AfterStop() = 0;
    virtual ~IService() = default;
};
