// Starts the built program on loopback with a temporary storage directory, and speaks HTTP to it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;  // the whole answer as received

    // The first value of the named field (case-insensitive), or nothing.
    std::optional<std::string> header(const std::string& name) const;
};

class Server {
public:
    // Starts the program with these options added to -listen <host>:<free port> -dir <temp dir>
    // and -token <token>. Waits until it answers on its port at 127.0.0.1 (a host of "[::]" takes
    // both families).
    explicit Server(std::vector<std::string> extraArgs = {}, std::string token = "secret",
                    std::string host = "127.0.0.1");
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    const std::string& token() const { return token_; }
    int pid() const { return pid_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits up to timeoutMs for the program to end and gives its wait status (killing it and
    // giving -1 if it does not end in time). The program is then gone.
    int waitExit(int timeoutMs);
    // What the program wrote to standard error so far.
    std::string errors() const;

    // Sends one request with "Connection: close" and reads the answer to the end.
    // The answer must come within timeoutMs.
    Response request(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
                     int timeoutMs = 5000) const;
    // The same with the token added to the query.
    Response get(const std::string& path) const;

private:
    int pid_ = -1;
    int port_ = 0;
    std::string dir_;
    std::string token_;
    std::string errDir_;  // standard error goes to a file here, outside the storage directory
};

// Sends all the bytes on a connection; false when the peer stopped taking them.
bool sendAll(int fd, const std::string& bytes);

// Reads a connection until the server closes it or timeoutMs passes.
std::string readUntilClosed(int fd, int timeoutMs = 5000);

// Sends raw bytes to a port and reads until the server closes or timeoutMs passes.
std::string exchange(int port, const std::string& bytes, int timeoutMs = 5000);

// A loopback port that is free right now.
int freePort();

// Opens a connection to a loopback port, from the loopback address `from` when given (any of
// 127.0.0.0/8); -1 on failure.
int connectTo(int port, const char* from = nullptr);

// Waits up to 3 s for a server started by run() to take connections on a loopback port.
void waitForPort(int port);

// Parses one HTTP answer (status line, fields, body to the end of text).
Response parse(const std::string& raw);

// The descriptors the program holds of its own once started and idle (its event loops', its
// listener's, the standard three), measured once; more processors mean more of them.
int fixedDescriptors();
// The descriptors the process pid has open.
int openDescriptors(int pid);

// Runs the program with the given arguments (and environment additions; a value of "\x01unset"
// removes the variable) until it ends or timeoutMs passes; nofile > 0 limits its descriptors to
// that many beyond its fixed ones.
struct RunResult {
    int status = -1;  // exit status, or -1 when killed
    std::string out, err;
};
RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
              const std::string& cwd = "", int timeoutMs = 5000, int nofile = 0);

// A fresh temporary directory.
std::string tempDir();

// Reads and writes whole files.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace harness
