#pragma once
// The one writer of the console texts that library functions print (log echo, fallback lines, the
// messages of the Windows-facing functions). Tests capture it instead of redirecting descriptors.
#include <string>

namespace bl {

class BlConsole {
  public:
    // False when the stream reports an error for this text (a captured text is always written).
    static bool Out(const std::string& text);
    static bool Err(const std::string& text);

    // While a capture lives, console texts go into it instead of the real streams.
    class Capture {
      public:
        Capture();
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
        std::string Out() const;
        std::string Err() const;
        void Clear();
    };
};

}  // namespace bl
