// The floor of the bridge benchmark: the least any relay has to do. It dials
// the endpoint, starts the child, and then, one message at a time with
// blocking calls, writes each WebSocket text message to the child as a line
// and sends the child's answer line back as a message. No JSON, no policy, no
// event loop. Usage: bare_relay ws://HOST:PORT/PATH CHILD
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// Reads from one descriptor through a buffer.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Appends exactly n bytes to out; false at the end of input.
  bool Read(size_t n, std::string& out) {
    while (end_ - start_ < n) {
      if (!Fill()) return false;
    }
    out.append(buf_ + start_, n);
    start_ += n;
    return true;
  }

  // Reads up to and without the next line feed; false at the end of input.
  bool Line(std::string& out) {
    out.clear();
    for (;;) {
      void* nl = memchr(buf_ + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        size_t n = static_cast<size_t>(static_cast<char*>(nl) - (buf_ + start_));
        out.append(buf_ + start_, n);
        start_ += n + 1;
        return true;
      }
      out.append(buf_ + start_, end_ - start_);
      start_ = end_;
      if (!Fill()) return false;
    }
  }

 private:
  bool Fill() {
    if (start_ == end_) start_ = end_ = 0;
    if (end_ == sizeof buf_) {
      memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t n = read(fd_, buf_ + end_, sizeof buf_ - end_);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

  int fd_;
  char buf_[65536];
  size_t start_ = 0, end_ = 0;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bare_relay ws://HOST:PORT/PATH CHILD\n");
    return 2;
  }
  std::string url = argv[1];
  if (url.rfind("ws://", 0) != 0) return 2;
  std::string rest = url.substr(5);
  size_t slash = rest.find('/');
  std::string host_port = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = host_port.find(':');
  std::string host = host_port.substr(0, colon);
  int port = colon == std::string::npos ? 80 : atoi(host_port.c_str() + colon + 1);

  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  char* child_argv[] = {argv[2], nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[2], &actions, nullptr, child_argv, environ) != 0) return 1;
  close(in_pipe[0]);
  close(out_pipe[1]);

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host_port +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!WriteAll(sock, request.data(), request.size())) return 1;
  Reader net(sock), child(out_pipe[0]);
  std::string response;
  while (response.size() < 4 || response.compare(response.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!net.Read(1, response)) return 1;
  }
  if (response.rfind("HTTP/1.1 101", 0) != 0) return 1;

  std::string header, payload, line;
  for (;;) {
    header.clear();
    if (!net.Read(2, header)) break;
    int opcode = header[0] & 0x0f;
    uint64_t len = static_cast<uint8_t>(header[1]) & 0x7f;
    if (len >= 126) {
      std::string ext;
      if (!net.Read(len == 126 ? 2 : 8, ext)) break;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    payload.clear();
    if (!net.Read(len, payload)) break;
    if (opcode == 8) break;                    // close
    if (opcode != 1 && opcode != 2) continue;  // ping, pong
    payload += '\n';
    if (!WriteAll(in_pipe[1], payload.data(), payload.size())) break;
    if (!child.Line(line)) break;
    // A client frame is masked; a zero key leaves the payload as it is.
    unsigned char frame[8] = {0x81};
    size_t frame_len;
    if (line.size() < 126) {
      frame[1] = static_cast<unsigned char>(0x80 | line.size());
      frame_len = 2;
    } else {
      frame[1] = 0x80 | 126;
      frame[2] = static_cast<unsigned char>(line.size() >> 8);
      frame[3] = static_cast<unsigned char>(line.size());
      frame_len = 4;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    iovec parts[3] = {{frame, frame_len}, {mask, 4}, {line.data(), line.size()}};
    if (writev(sock, parts, 3) != static_cast<ssize_t>(frame_len + 4 + line.size())) break;
  }
  kill(pid, SIGKILL);
  return 0;
}
