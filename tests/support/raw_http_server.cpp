/*
 * Accepts loopback connections on one thread and gives each a worker thread, which reads one
 * request, records it, lets the responder write to the socket and then closes it. mu_ guards the
 * worker list and the recorded requests, which the acceptor, the workers and the test's thread
 * share. A request that ends early is neither recorded nor answered. Destruction ends the acceptor
 * first, so that no worker can be added while the remaining ones are joined.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace tally_agent::testing {
namespace {

int bind_loopback(int* port_out, int port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Lets a stopped server come back on its port while old connections sit in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // With `port` 0 the kernel picks the number at bind, so it is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port_out = ntohs(addr.sin_port);
  return fd;
}

bool read_request(int fd, RawRequest* out) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  // One recv may hold part of the headers or run on into the body, so bytes are gathered until the
  // blank line appears. If Content-Length is 5 and "hel" arrived with the headers, the body starts
  // as those 3 bytes and the last loop waits for the other 2.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  out->method = request_line.substr(0, sp1);
  out->target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    // Splits at the first colon, so a value such as "localhost:80" keeps its own.
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out->headers[name] = value;
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (auto it = out->headers.find("content-length"); it != out->headers.end()) length = std::stoul(it->second);
  out->body = data.substr(header_end + 4);
  while (out->body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

RawHttpServer::RawHttpServer(Responder responder, int port) : responder_(std::move(responder)) {
  listen_fd_ = bind_loopback(&port_, port);
  ::listen(listen_fd_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  // Moved out under the lock but joined without it: a worker still in serve() takes mu_ to record
  // its request, so joining it with the lock held would deadlock.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void RawHttpServer::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // A worker sets `done` after serve() has returned and needs mu_ no more, so joining it here
    // with the lock held cannot deadlock.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void RawHttpServer::accept_loop() {
  while (!stopping_) {
    // The wait is cut into 100 ms slices so that stopping_ is looked at again even when no client
    // connects.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Each write goes out at once: an answer sent in two parts must not wait for the client's
    // delayed acknowledgement (Nagle), which costs milliseconds per request on loopback.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                serve(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void RawHttpServer::serve(int fd) {
  RawRequest request;
  if (read_request(fd, &request)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    responder_(fd, request);
  }
  ::close(fd);
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawHttpServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool RawHttpServer::send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error return instead of a SIGPIPE, which would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Only sets the option: the RST goes out when serve() closes the socket after the responder
// returns.
void RawHttpServer::reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string RawHttpServer::response(int status, const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

int unused_loopback_port() {
  int port = 0;
  int fd = bind_loopback(&port);
  ::close(fd);
  return port;
}

}  // namespace tally_agent::testing
