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
    enum class Scheduling
    {
        plain,               // --no-realtime: periods come late when the machine is busy
        realtimeWhereAllowed // its periods and its clients' process threads on SCHED_FIFO, if this
                             // process may use it (root, or an rtprio limit); plain otherwise
    };

    explicit JackServer(Scheduling scheduling = Scheduling::plain);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    void stop();

    /** Its JACK state, the server table included, lives in a /dev/shm that ends with the test (a
        private mount): a server that died is not started again to take its name out of the table.
        One killed in mid-work may leave JACK's metadata database locked there, and a server started
        over it would hang before it answers. */
    void stateEndsWithPrivateShm() { privateShm = true; }

    /** What jackd printed, for the message of a test it failed. */
    std::string log() const;

    bool running() const { return pid > 0; }
    bool realtime() const { return isRealtime; }

    std::string name;

private:
    std::string logPath;
    pid_t pid = -1;
    bool isRealtime = false;
    bool privateShm = false;
};
