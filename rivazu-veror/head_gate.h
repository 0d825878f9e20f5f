#pragma once

// The service's HTTP server: cpp-httplib's, with the wait for each request's head taken off the workers.
//
// The library gives every connection a worker of its pool for as long as the connection lasts and
// applies its read timeout to each read alone, so a client that trickles its head a byte at a time holds a
// worker for good, and a few hundred such clients hold them all while everyone else waits. Here one thread
// waits for the heads of all connections at once (epoll) and gives each head a total deadline; a
// connection reaches a worker only with its head complete, and after the reply it goes back to waiting
// for the next head (an idle keep-alive connection waits under the same deadline). A head that is not
// complete in time is answered 408 and its connection closed.

#include <httplib.h>

#include <chrono>
#include <memory>

namespace photoservice {

// Requests served at once; connections that are waiting for their head take no worker.
inline constexpr int kRequestWorkers = 128;

class GatedServer : public httplib::Server {
public:
    // headers: sent also on the replies the gate writes itself (408, 431).
    GatedServer(std::chrono::seconds headDeadline, httplib::Headers headers, int workers = kRequestWorkers);
    ~GatedServer() override;
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    // Lets the kernel hold many connections that the accept loop has not taken yet (the library listens
    // with a backlog of 5, and a burst of connections beyond it waits a second or more for its SYN to be
    // sent again). Call after binding.
    void widenBacklog();

    // Closes every connection that is waiting for a head and takes no more; requests under way go on
    // until their sockets are shut down.
    void stopWaiting();
    // Waits for the workers to finish; call after stopWaiting and after shutting the sockets down.
    void joinWorkers();

    // Called (by the logger) with each reply once it is written, on the worker that wrote it: a reply
    // that said "Connection: close", or refused a head it could not read, ends its connection, whatever
    // bytes the client sent after it.
    static void replyWritten(const httplib::Response& res);

private:
    // The library calls this on its accept thread for every new connection (the task queue runs tasks
    // in place): the connection starts waiting for its head.
    bool process_and_close_socket(socket_t sock) override;

    struct Gate;
    std::unique_ptr<Gate> gate_;
};

// For a reply's content provider: sends size bytes of the open file from offset as the reply's next bytes
// and counts them to sink. On a GatedServer's worker they go straight from the file to the socket
// (sendfile) and never pass through the service's memory; elsewhere they are read and written through sink.
// False when they could not all be sent: the reply is cut short and its connection ends.
bool sendFileThrough(httplib::DataSink& sink, int file, off_t offset, std::size_t size);

} // namespace photoservice
