// A blade's control interface on 127.0.0.1 for tests of the engine's blade calls: every
// request gets a 200 with one fixed body, and the request lines are kept. Its thread
// accepts one connection at a time until the object dies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zmtest {

// The constructor binds and listens in the caller's thread and only then starts the worker, so a
// client can connect as soon as the object exists and ok() is true. The worker runs serve(), which
// reads a request up to its blank line, keeps the first line under lock_ and then answers. Because
// keeping comes before answering, a test that has its reply already finds the line in Requests().
// The destructor stops and joins the worker before it closes the listener.
class BladeStatusServer {
public:
    // Port 0: any free port.
    explicit BladeStatusServer(std::string body, int port = 0) : body_(std::move(body))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0) {
            close(listener_);
            listener_ = -1;
            return;
        }
        // With port 0 the kernel chose the number; it is read back before the thread starts, so
        // port() needs no lock.
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BladeStatusServer()
    {
        if (listener_ < 0) return;
        stop_ = true;
        // Wakes an accept that is blocked, which then fails and ends serve(). Closing waits for
        // the join, so the descriptor number cannot be reused while the thread still holds it.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    bool ok() const { return listener_ >= 0; }
    int port() const { return port_; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }

private:
    void serve()
    {
        while (!stop_) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string request;
            char buffer[2048];
            // A request may arrive in pieces; reading ends at the blank line, at end of stream or
            // on an error.
            for (ssize_t n; request.find("\r\n\r\n") == std::string::npos &&
                            (n = read(fd, buffer, sizeof buffer)) > 0;)
                request.append(buffer, size_t(n));
            {
                std::lock_guard<std::mutex> hold(lock_);
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                      std::to_string(body_.size()) + "\r\n\r\n" + body_;
            (void)!write(fd, reply.data(), reply.size());
            close(fd);
        }
    }

    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

}  // namespace zmtest
