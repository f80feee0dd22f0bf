#pragma once

// jackd with the dummy backend under a name of the test's own, so that a user's running server is
// never touched, and whatever the tests leave in JACK's server table is taken out again.

#include <string>
#include <sys/types.h>

/** jackd with the dummy backend at 48 kHz, periods of 256, under a unique name, for one test. It
    becomes the server the tool and this process's clients use (JACK_DEFAULT_SERVER). */
class JackServer
{
public:
    JackServer();
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    void stop();

    /** What jackd printed, for the message of a test it failed. */
    std::string log() const;

    bool running() const { return pid > 0; }

    std::string name;

private:
    std::string logPath;
    pid_t pid = -1;
};
