// The network transports: Modbus TCP framing as literal bytes, and both transports against
// a loopback server that plays the peer byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mbap_frame.h"
#include "modbus_tcp_transport.h"
#include "network_address.h"
#include "rtu_over_tcp_transport.h"
#include "stop_signal.h"

// Checks frame conversion and address parsing as plain function calls, then drives real sockets,
// where the test thread is the client and a helper thread is the device. The same read request and
// its known answer run through nearly all of it, so an expected byte or length can be worked out
// from those two constants. Server objects pick their own port and hand out a client configuration
// for it. A script run by a server must return before that server can be destroyed, so scripts end
// by waiting for the client to close, and the client closes first.
void PrintTo(LinkStatus status, std::ostream* os);  // by its text (test_serial_port.cpp)

namespace {

using Bytes = std::vector<std::uint8_t>;

// Read of 2 registers from 4000 (0x0FA0) at slave 1: 01 03 0F A0 00 02, CRC 0x3DC7 low
// byte first.
const Bytes kReadRtu = {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x02, 0xC7, 0x3D};
// Its answer, registers 1 and 2: 01 03 04 00 01 00 02, CRC 0x322A low byte first.
const Bytes kReplyRtu = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2A, 0x32};

// The MBAP response to transaction `tid` from `unit`: length = unit + PDU.
Bytes mbap_reply(std::uint16_t tid, std::uint8_t unit, const Bytes& pdu,
                 std::uint16_t protocol = 0) {
  // The length field counts the unit byte and the PDU but not the six bytes before it. For
  // kReplyPdu that is 6 + 1 = 7, so the field reads 00 07 and the whole frame takes 13 bytes.
  const std::size_t length = pdu.size() + 1;
  Bytes b(7 + pdu.size());
  // Both bytes of each 16-bit field are written high byte first, the order Modbus TCP uses,
  // whatever the byte order of the machine.
  const std::uint8_t head[7] = {static_cast<std::uint8_t>(tid >> 8),
                                static_cast<std::uint8_t>(tid),
                                static_cast<std::uint8_t>(protocol >> 8),
                                static_cast<std::uint8_t>(protocol),
                                static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length),
                                unit};
  std::memcpy(b.data(), head, sizeof head);
  if (!pdu.empty()) std::memcpy(b.data() + 7, pdu.data(), pdu.size());
  return b;
}
// kReplyRtu without its address byte and its two CRC bytes: function 3, a count of 4 data bytes,
// then registers 1 and 2.
const Bytes kReplyPdu = {0x03, 0x04, 0x00, 0x01, 0x00, 0x02};

TEST(MbapFrame, RequestDropsTheCrcAndCarriesTheAddressAsUnitId) {
  std::uint8_t out[300];
  // Transaction 0x1234, protocol 0, length 6 (unit + 5 bytes of PDU), unit 1, PDU.
  const Bytes want = {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x0F, 0xA0, 0x00, 0x02};
  // Eight RTU bytes lose their two CRC bytes and gain six header bytes in front, so 12 come out.
  // The address byte moves into the unit position unchanged.
  const std::size_t n = smd::rtu_to_mbap(kReadRtu.data(), kReadRtu.size(), 0x1234, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), want);
  // Both refusals are reported as length 0. Three bytes cannot hold an address, a function and a
  // CRC, and a capacity of 11 is one short of the 12 this request needs.
  EXPECT_EQ(smd::rtu_to_mbap(kReadRtu.data(), 3, 1, out, sizeof out), 0u);        // no frame
  EXPECT_EQ(smd::rtu_to_mbap(kReadRtu.data(), kReadRtu.size(), 1, out, 11), 0u);  // too small
}

TEST(MbapFrame, ResponseBecomesTheRtuFrameOfTheSameContent) {
  const Bytes mbap = mbap_reply(7, 1, kReplyPdu);
  const smd::MbapHeader h = smd::read_mbap_header(mbap.data());
  EXPECT_EQ(h.transaction, 7);
  EXPECT_EQ(h.length, 7);
  std::uint8_t out[300];
  // The PDU pointer starts after the 7 header bytes, since the unit is already in the parsed
  // header. One unit byte, 6 PDU bytes and a new CRC give the 9 bytes of kReplyRtu.
  const std::size_t n = smd::mbap_to_rtu(h, mbap.data() + 7, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), kReplyRtu);
  // Exception 2 from unit 0x11: 11 83 02, CRC 0x34C1 low byte first.
  const Bytes ex = mbap_reply(9, 0x11, {0x83, 0x02});
  // An exception has a PDU of only two bytes, so this covers a much shorter length (3) and a unit
  // other than 1.
  const std::size_t e =
      smd::mbap_to_rtu(smd::read_mbap_header(ex.data()), ex.data() + 7, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + e), (Bytes{0x11, 0x83, 0x02, 0xC1, 0x34}));
}

TEST(MbapFrame, EveryMismatchIsToldWithItsNumbers) {
  struct Case {
    Bytes header;
    smd::MbapMismatch why;
    const char* text;
  };
  // In flight: transaction 7 to unit 1.
  const Case cases[] = {
      {{0x00, 0x07, 0x00, 0x00, 0x00, 0x07, 0x01}, smd::MbapMismatch::none, ""},
      {{0x00, 0x06, 0x00, 0x00, 0x00, 0x07, 0x01},
       smd::MbapMismatch::transaction,
       "transaction id 6, expected 7"},
      {{0x00, 0x07, 0x00, 0x01, 0x00, 0x07, 0x01},
       smd::MbapMismatch::protocol,
       "protocol id 1, expected 0"},
      {{0x00, 0x07, 0x00, 0x00, 0x00, 0x07, 0x02},
       smd::MbapMismatch::unit,
       "unit id 2, expected 1"},
      {{0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x01},
       smd::MbapMismatch::bad_length,
       "length 1 outside 2 to 254"},
      // 0xFFFF: a length no frame can have.
      {{0x00, 0x07, 0x00, 0x00, 0xFF, 0xFF, 0x01},
       smd::MbapMismatch::bad_length,
       "length 65535 outside 2 to 254"},
      {{0x00, 0x07, 0x00, 0x00, 0x00, 0xFF, 0x01},
       smd::MbapMismatch::bad_length,
       "length 255 outside 2 to 254"},
  };
  // Each row but the first spoils one field of a good header, so the reason found can only come
  // from that field. The length limits follow from the protocol: unit plus at least a function
  // byte makes 2, unit plus the largest PDU of 253 bytes makes 254.
  for (const Case& c : cases) {
    const smd::MbapHeader h = smd::read_mbap_header(c.header.data());
    const smd::MbapMismatch why = smd::check_mbap_header(h, 7, 1);
    EXPECT_EQ(why, c.why) << c.text;
    // The text is built from the same header and the same expected values as the check, so the
    // numbers in it are those that were compared.
    EXPECT_EQ(smd::mbap_mismatch_text(why, h, 7, 1), c.text);
  }
}

TEST(NetworkAddress, KindsHostsAndPorts) {
  struct Case {
    const char* device;
    bool ok;
    LineKind kind;
    const char* host;
    int port;
  };
  // Ports are tried on both sides of their limits: 65535 passes, 0 and 65536 do not, and
  // 99999999999 would overflow a 32-bit integer. A sign is refused too. An IPv6 host needs
  // brackets, because in ::1:502 the colon before the port cannot be told from those of the
  // address. In refused rows the kind, host and port are only fillers.
  const Case cases[] = {
      {"/dev/ttyUSB0", true, LineKind::serial, "", 0},
      {"rtu+tcp://127.0.0.1:4001", true, LineKind::rtu_over_tcp, "127.0.0.1", 4001},
      {"tcp://meter.local:502", true, LineKind::modbus_tcp, "meter.local", 502},
      {"tcp://[::1]:1502", true, LineKind::modbus_tcp, "::1", 1502},
      {"tcp://host:65535", true, LineKind::modbus_tcp, "host", 65535},
      {"tcp://host:0", false, LineKind::serial, "", 0},
      {"tcp://host:65536", false, LineKind::serial, "", 0},
      {"tcp://host:99999999999", false, LineKind::serial, "", 0},
      {"tcp://host:+502", false, LineKind::serial, "", 0},
      {"tcp://host", false, LineKind::serial, "", 0},
      {"tcp://:502", false, LineKind::serial, "", 0},
      {"tcp://::1:502", false, LineKind::serial, "", 0},
      {"rtu+tcp://[::1]502", false, LineKind::serial, "", 0},
  };
  for (const Case& c : cases) {
    NetworkAddress a;
    std::string error;
    EXPECT_EQ(parse_line_address(c.device, &a, &error), c.ok) << c.device << ": " << error;
    if (!c.ok) {
      // A search that may match only at position 0 makes this a "starts with" test: the message
      // must open with the address as it was given.
      EXPECT_EQ(error.rfind(c.device, 0), 0u) << error;
      continue;
    }
    EXPECT_EQ(a.kind, c.kind) << c.device;
    EXPECT_EQ(a.host, c.host) << c.device;
    EXPECT_EQ(a.port, c.port) << c.device;
  }
}

// A loopback server on a free port; each accepted connection is handed to `play`.
class Peer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns, even if accept has not been reached. The thread accepts once, so one Peer serves one
  // connection.
  explicit Peer(std::function<void(int)> play) : play_(std::move(play)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      play_(fd);
      ::close(fd);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, which then returns without
  // playing. It does not end a script that is already running: the join waits for that, so a
  // script waiting on the client needs the client closed first.
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  TcpConfig config() const {
    TcpConfig c;
    c.address.host = "127.0.0.1";
    c.address.port = port_;
    c.connect_timeout_ms = 1000;
    return c;
  }

 private:
  std::function<void(int)> play_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// TCP may deliver one write in several pieces, so this loops until n bytes have come. It returns
// fewer when the client closes or the read fails, and callers also use that to wait for the close.
Bytes read_bytes(int fd, std::size_t n) {
  Bytes b(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  b.resize(got);
  return b;
}

// Writing to a connection the client has already closed would raise SIGPIPE and end the whole test
// program; the flag turns that into an error return.
void write_bytes(int fd, const Bytes& b) {
  ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

// Modbus TCP: the request as it arrived, and what the transport made of the answers.
struct TcpRun {
  // Filled by the peer's thread before it sends its first answer.
  Bytes request;
  LinkResult result;
  Bytes reply;
  std::vector<std::string> notes;
};

// Sends the read to a peer that answers with `answers` (each a whole write); the
// transaction id of the request is passed to each.
TcpRun run_modbus_tcp(const std::function<std::vector<Bytes>(std::uint16_t)>& answers,
                      int timeout_ms = 1000) {
  TcpRun run;
  Peer peer([&](int fd) {
    run.request = read_bytes(fd, 12);
    const std::uint16_t tid = static_cast<std::uint16_t>((run.request[0] << 8) | run.request[1]);
    for (const Bytes& a : answers(tid)) {
      write_bytes(fd, a);
      // The pause keeps successive answers from arriving as one block, so the transport meets them
      // one after another.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Closing here at once would show the client a lost connection, and the tests that expect a
    // time-out would see a hang-up instead.
    read_bytes(fd, 1);  // until the client closes
  });
  ModbusTcpTransport link(peer.config());
  EXPECT_TRUE(link.open()) << link.last_result().text();
  EXPECT_TRUE(link.send(kReadRtu.data(), kReadRtu.size()));
  std::uint8_t buffer[256];
  // The 3 and 2 match the function code and register count in kReadRtu; the length a reply should
  // have depends on them.
  run.result = link.receive_reply(buffer, sizeof buffer, {3, 2}, timeout_ms);
  run.reply.assign(buffer, buffer + run.result.length);
  run.notes = link.take_notes();
  link.close();
  return run;
}

TEST(ModbusTcpTransport, AnswerComesBackAsTheRtuFrame) {
  const TcpRun run = run_modbus_tcp([](std::uint16_t tid) {
    // Delivered in two pieces, split inside the header.
    const Bytes whole = mbap_reply(tid, 1, kReplyPdu);
    // Three bytes are the transaction id and half of the protocol id, so the first piece does not
    // even hold the length field.
    return std::vector<Bytes>{Bytes(whole.begin(), whole.begin() + 3),
                              Bytes(whole.begin() + 3, whole.end())};
  });
  ASSERT_EQ(run.request.size(), 12u);
  // The first two bytes are left out because they are the transaction id, which has its own test.
  EXPECT_EQ(Bytes(run.request.begin() + 2, run.request.end()),
            (Bytes{0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x0F, 0xA0, 0x00, 0x02}));
  ASSERT_TRUE(run.result.ok()) << run.result.text();
  EXPECT_EQ(run.reply, kReplyRtu);
  EXPECT_TRUE(run.notes.empty());
}

TEST(ModbusTcpTransport, ForeignResponsesAreDiscardedAndTheRightOneTaken) {
  struct Case {
    const char* name;
    std::function<Bytes(std::uint16_t)> wrong;
    const char* note;
  };
  const Case cases[] = {
      {"stale transaction",
       [](std::uint16_t tid) {
         // Each case makes a new transport, whose first request has id 1, so the stale id is 0, as
         // the note says.
         return mbap_reply(static_cast<std::uint16_t>(tid - 1), 1, kReplyPdu);
       },
       "response discarded: transaction id 0, expected 1"},
      {"other unit", [](std::uint16_t tid) { return mbap_reply(tid, 2, kReplyPdu); },
       "response discarded: unit id 2, expected 1"},
      {"protocol id", [](std::uint16_t tid) { return mbap_reply(tid, 1, kReplyPdu, 5); },
       "response discarded: protocol id 5, expected 0"},
      // A length the read's reply cannot have (one register's worth).
      {"wrong length",
       [](std::uint16_t tid) {
         // Four PDU bytes and the unit make 5, while two registers take 1 + 1 + 1 + 4 = 7. The
         // header itself is valid, so only a comparison with the request can reject it.
         return mbap_reply(tid, 1, {0x03, 0x02, 0x00, 0x01});
       },
       "response discarded: length 5, the reply to this request takes 7"},
      // A length field of 65535 with 6 bytes behind it: never read past what came.
      {"lying length",
       [](std::uint16_t tid) {
         Bytes b = mbap_reply(tid, 1, kReplyPdu);
         // Offsets 4 and 5 are the length field. With this value the header no longer tells where
         // the frame ends, yet the correct answer sent next must still be found.
         b[4] = 0xFF;
         b[5] = 0xFF;
         return b;
       },
       "response discarded: length 65535 outside 2 to 254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TcpRun run = run_modbus_tcp([&](std::uint16_t tid) {
      // The right answer follows the wrong one on the same connection, so a discarded response
      // must neither end the wait nor spoil the bytes after it.
      return std::vector<Bytes>{c.wrong(tid), mbap_reply(tid, 1, kReplyPdu)};
    });
    ASSERT_TRUE(run.result.ok()) << run.result.text();
    EXPECT_EQ(run.reply, kReplyRtu);
    ASSERT_EQ(run.notes.size(), 1u);
    EXPECT_EQ(run.notes[0], c.note);
  }
}

TEST(ModbusTcpTransport, OnlyAStaleAnswerIsATimeOutNotAReply) {
  const TcpRun run = run_modbus_tcp(
      [](std::uint16_t tid) {
        // The id is 6 where 1 is expected. Nothing else follows, so the discard leaves one note
        // and the wait runs to its 300 ms.
        return std::vector<Bytes>{mbap_reply(static_cast<std::uint16_t>(tid + 5), 1, kReplyPdu)};
      },
      300);
  EXPECT_EQ(run.result.status, LinkStatus::timed_out);
  EXPECT_EQ(run.notes.size(), 1u);
}

TEST(ModbusTcpTransport, LengthBeyondTheBytesSentEndsAsCutShort) {
  const TcpRun run = run_modbus_tcp(
      [](std::uint16_t tid) {
        Bytes b = mbap_reply(tid, 1, kReplyPdu);
        // The whole frame is 13 bytes and 10 are sent. The peer keeps the connection open, so the
        // missing three end in a time-out and not in a hang-up.
        b.resize(10);  // header and 3 of the 6 bytes its length promises
        return std::vector<Bytes>{b};
      },
      300);
  EXPECT_EQ(run.result.status, LinkStatus::timed_out);
  EXPECT_NE(run.result.detail.find("cut short"), std::string::npos) << run.result.detail;
}

TEST(ModbusTcpTransport, EachRequestHasItsOwnTransactionId) {
  // Declared before the peer, so it outlives the thread that fills it. Each id is stored before
  // its reply is sent, so all three are in once the third reply has been received.
  std::vector<std::uint16_t> seen;
  Peer peer([&](int fd) {
    for (int i = 0; i < 3; ++i) {
      const Bytes r = read_bytes(fd, 12);
      // A short read means the client has gone, so the script returns and the peer's destructor
      // can finish its join.
      if (r.size() < 12) return;
      const std::uint16_t tid = static_cast<std::uint16_t>((r[0] << 8) | r[1]);
      seen.push_back(tid);
      write_bytes(fd, mbap_reply(tid, 1, kReplyPdu));
    }
    read_bytes(fd, 1);
  });
  ModbusTcpTransport link(peer.config());
  ASSERT_TRUE(link.open());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(link.send(kReadRtu.data(), kReadRtu.size()));
    std::uint8_t buffer[256];
    ASSERT_TRUE(link.receive_reply(buffer, sizeof buffer, {3, 2}, 1000).ok());
  }
  link.close();
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(TcpLink, PeerFailuresAreLinesLost) {
  // Nothing listens on a port just freed: the connect is refused.
  int port = 0;
  {
    // The temporary is destroyed at the end of this statement, which closes the listener; only its
    // port number is kept.
    port = Peer([](int) {}).port();
  }
  TcpConfig c;
  c.address.host = "127.0.0.1";
  c.address.port = port;
  RtuOverTcpTransport refused(c);
  EXPECT_FALSE(refused.open());
  EXPECT_EQ(refused.last_result().status, LinkStatus::refused);
  EXPECT_NE(refused.last_result().detail.find("ECONNREFUSED"), std::string::npos)
      << refused.last_result().detail;

  // The server closes the connection while a reply is awaited.
  Peer closes([](int fd) { read_bytes(fd, kReadRtu.size()); });
  RtuOverTcpTransport link(closes.config());
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.send(kReadRtu.data(), kReadRtu.size()));
  std::uint8_t buffer[256];
  // The script returns once it has read the request, and the peer then closes the connection. The
  // end must be reported as that and not as the 2000 ms time-out.
  const LinkResult r = link.receive_reply(buffer, sizeof buffer, {3, 2}, 2000);
  EXPECT_EQ(r.status, LinkStatus::hung_up) << r.text();
  EXPECT_TRUE(r.line_lost());
}

TEST(TcpLink, StopEndsTheWaitForAReply) {
  Peer silent([](int fd) { read_bytes(fd, 1000); });
  RtuOverTcpTransport link(silent.config());
  StopSignal stop;
  link.watch_stop(&stop);
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.send(kReadRtu.data(), kReadRtu.size()));
  // Started only after the last check that could leave the test early, since destroying a thread
  // that has not been joined ends the program.
  std::thread raise([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint8_t buffer[256];
  const LinkResult r = link.receive_reply(buffer, sizeof buffer, {3, 2}, 10000);
  raise.join();
  EXPECT_EQ(r.status, LinkStatus::stopped);
  // Five seconds is half the reply time-out and far above the 50 ms delay, so only the stop can
  // explain an earlier return, even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Ends the read the peer is blocked in: it asked for 1000 bytes and got 8. Without the close,
  // the peer's join could wait on it.
  link.close();
}

// A loopback server that never accepts: listen(fd, 0) and an accept queue filled with
// connections nobody takes. Linux drops the SYNs that reach a full queue, so the next
// connect gets no answer at all, as from a converter that is off or behind a dead route.
class Unanswering {
 public:
  // Sockets are non-blocking so that poll can limit each connect to 500 ms. A connect that
  // completes makes its socket writable and takes up queue space; the first that stays silent
  // shows the queue is full. After 16 tries the loop gives up.
  Unanswering() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), size);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    // Connect until one is not answered within a generous wait: the queue is then full.
    for (int i = 0; i < 16 && !full_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), size);
      pollfd p = {fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) full_ = true;
      held_.push_back(fd);
    }
  }
  ~Unanswering() {
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  // A constructor cannot use the ASSERT macros, so the test asks here whether the queue was really
  // filled before it relies on it.
  bool full() const { return full_; }
  TcpConfig config(int connect_timeout_ms) const {
    TcpConfig c;
    c.address.host = "127.0.0.1";
    c.address.port = port_;
    c.connect_timeout_ms = connect_timeout_ms;
    return c;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> held_;
};

TEST(TcpLink, AConnectNobodyAnswersEndsAtItsTimeOutOrAtStop) {
  struct Case {
    const char* what;
    int connect_timeout_ms;
    int stop_after_ms;  // -1: never
    LinkStatus status;
    const char* text;
  };
  // The stop case has a connect time-out of 60 seconds, so finishing within the 3-second limit
  // below can only be due to the stop raised after 100 ms.
  const Case cases[] = {
      {"time-out", 300, -1, LinkStatus::refused, "connect: no answer within 300 ms"},
      {"stop", 60000, 100, LinkStatus::stopped, ""},
  };
  Unanswering server;
  ASSERT_TRUE(server.full());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtuOverTcpTransport link(server.config(c.connect_timeout_ms));
    StopSignal stop;
    link.watch_stop(&stop);
    std::thread raise([&] {
      // The thread is started in both cases, so the join below needs no condition; without a stop
      // it returns at once.
      if (c.stop_after_ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after_ms));
      stop.raise();
    });
    const auto start = std::chrono::steady_clock::now();
    const bool opened = link.open();
    // Taken before the join, so the time measured is that of open alone.
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    raise.join();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(link.is_open());
    EXPECT_EQ(link.last_result().status, c.status) << link.last_result().text();
    EXPECT_NE(link.last_result().text().find(c.text), std::string::npos)
        << link.last_result().text();
    // Neither waits for the kernel's own SYN retries (about two minutes).
    EXPECT_LT(took_ms, 3000);
  }
}

TEST(RtuOverTcpTransport, ReplyInPiecesIsReadToItsLengthAndNoFurther) {
  Peer peer([](int fd) {
    read_bytes(fd, kReadRtu.size());
    // The reply in three pieces, then the first byte of something else.
    write_bytes(fd, Bytes(kReplyRtu.begin(), kReplyRtu.begin() + 2));
    // With the pauses the 9 bytes tend to arrive as 2, 4 and 3, so the reply has to be put
    // together from several reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_bytes(fd, Bytes(kReplyRtu.begin() + 2, kReplyRtu.begin() + 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Bytes rest(kReplyRtu.begin() + 6, kReplyRtu.end());
    // Sent in the same write as the last three reply bytes, so it can already be waiting when they
    // are read. A transport that took whatever was available would swallow it.
    rest.push_back(0xEE);
    write_bytes(fd, rest);
    read_bytes(fd, 1);
  });
  TcpConfig c = peer.config();
  // Far longer than the 20 ms pauses, so a gap between pieces is not taken for the end of the
  // reply.
  c.byte_timeout_ms = 500;
  RtuOverTcpTransport link(c);
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.send(kReadRtu.data(), kReadRtu.size()));
  std::uint8_t buffer[256];
  const LinkResult r = link.receive_reply(buffer, sizeof buffer, {3, 2}, 1000);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(Bytes(buffer, buffer + r.length), kReplyRtu);
  // The byte after the reply is the next frame's: it stays unread.
  EXPECT_EQ(link.receive(buffer, sizeof buffer, 1000), 1);
  EXPECT_EQ(buffer[0], 0xEE);
  link.close();
}

}  // namespace
