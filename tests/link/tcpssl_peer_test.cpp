// The encrypted link against the manager peer (tests/peer/peer.py), an independent Python
// implementation of the manager's side, over real loopback connections.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tcpssl.h"
#include "testutil/linkvalues.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"

using testutil::Hex;
using testutil::PeerProcess;

namespace {

// Each test loads the cipher keys from the shared link values in SetUp and frees them in TearDown.
// Each test drives one real loopback connection against a separate peer process, then checks the
// events the peer reports on exit as well as the results on the agent's side.
class PeerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the Python peer no test here can run, so the whole suite is skipped rather than
    // failed.
    if (!testutil::PeerAvailable()) GTEST_SKIP() << "python3 with python3-cryptography missing";
    // An empty path means the key file the peer reads could not be written, and every handshake
    // would then fail for an unrelated reason.
    ASSERT_FALSE(keys.path().empty());
    // The key length is passed as 32 along with the banner; a result other than 1 stops the test
    // before any link is opened.
    ASSERT_EQ(InitCipherKeys(v.KeyBytes(), 32, v.banner.c_str()), 1);
  }
  void TearDown() override { FreeCipherKeys(); }

  // Writes a peer script into the key directory and records its path so the destructor can remove
  // it. If the file cannot be opened the path is still returned, so the failure shows up when the
  // peer runs.
  std::string Script(const std::string& name, const std::string& json) {
    const std::string path = keys.dir() + "/" + name;
    scripts.push_back(path);
    // The "e" mode flag opens the file close-on-exec, so the peer process started afterwards does
    // not inherit the descriptor.
    if (FILE* f = fopen(path.c_str(), "we")) {
      fputs(json.c_str(), f);
      fclose(f);
    }
    return path;
  }
  // Runs after TearDown, so scripts are deleted only once the peer has finished with them.
  ~PeerLinkTest() override {
    for (const std::string& p : scripts) unlink(p.c_str());
  }

  // Starts a peer server with the key file and extra options; its port, or -1.
  int StartServer(PeerProcess& peer, std::vector<std::string> options) {
    std::vector<std::string> args{"server", "--keyfile", keys.path(), "--timeout", "10"};
    // Caller options go after the base ones, so the peer sees them last.
    args.insert(args.end(), options.begin(), options.end());
    // The port comes from the peer's own report, because the peer binds a port the kernel picks.
    return peer.Start(args) ? peer.ReadPort() : -1;
  }

  bool StartClient(PeerProcess& peer, int port, std::vector<std::string> options,
                   const char* host = "127.0.0.1") {
    std::vector<std::string> args{"client", "--keyfile",          keys.path(), "--host", host,
                                  "--port", std::to_string(port), "--timeout", "10"};
    args.insert(args.end(), options.begin(), options.end());
    return peer.Start(args);
  }

  // A listener for the agent's server side, and the port it got.
  int Listen(STcpSSL& listener, const char* host = "127.0.0.1") {
    // Port 0 lets the kernel choose; GetSockName then reads back the bound port. A null host gives
    // a dual-stack listener.
    if (listener.Open(0, host) <= 0) return -1;
    char text[64];
    int port = 0;
    return listener.GetSockName(text, sizeof text, &port) == 0 ? port : -1;
  }

  testutil::LinkValues v;
  testutil::KeyFileDir keys{v};
  std::vector<std::string> scripts;
};

std::string Text(const Json::Value& field) { return field[1].asString(); }

// ---- the agent as client ----

TEST_F(PeerLinkTest, AgentAsClientExchangesEveryFieldKind) {
  PeerProcess peer;
  // The peer decodes ten fields of the agent's first frame and answers code 1, sub 9. It then
  // takes three more frames, sends code 5, and reads until the agent closes.
  const std::string script = Script("client.json", R"([
    {"recv": 1, "decode": "int32,uint32,int32,float,double,int64,string,string,string,rest"},
    {"code": 1, "sub": 9, "fields": [["int32", -7], ["uint32", 4294967295], ["float", 0.5],
      ["double", 1e300], ["int64", -9000000000], ["string", "xyz"], ["null_string"],
      ["string", ""], ["bytes", "0102"]]},
    {"recv": 3},
    {"code": 5, "sub": 0},
    {"recv_until_close": true}])");
  const int port = StartServer(peer, {"--script", script});
  ASSERT_GT(port, 0);

  CTcpSSL link("127.0.0.1", port);
  ASSERT_TRUE(link.IsOpen());
  ASSERT_EQ(HandshakeClient(link, v.hello.c_str()), 1);

  link.SendHeader(10001, 3);
  link.PutInt(int32_t{-2});
  link.PutInt(0xdeadbeefu);
  // Only the low 32 bits go out: 0x1200000005 arrives at the peer as the int32 5.
  link.PutInt(0x1200000005L);
  link.PutFloat(1.5f);
  link.PutDouble(-2.25);
  link.PutInt64(-2);
  link.PutString("abc", 32);
  // A null string puts nothing on the wire. That is why the peer's ten decoded fields line up with
  // these eleven puts, and field 7 is the empty string from the next line.
  link.PutString(nullptr, 32);
  link.PutString("", 32);
  // With a limit of 4 the peer reads "abc", three characters.
  link.PutString("abcdef", 4);
  link.PutBytes("\x00\xff\x10", 3);
  ASSERT_GT(link.SendFlush(), 0);

  int code = 0;
  ASSERT_EQ(link.RecvHeader(&code), 32);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(link.GetSubMsg(), 9);
  int32_t i = 0;
  uint32_t u = 0;
  float f = 0;
  double d = 0;
  int64_t l = 0;
  char text[16];
  // Not terminated; it is compared through a two-byte std::string.
  char bytes[2];
  link.GetInt(i);
  EXPECT_EQ(i, -7);
  link.GetInt(u);
  EXPECT_EQ(u, 0xffffffffu);
  link.GetFloat(f);
  EXPECT_EQ(f, 0.5f);
  link.GetDouble(d);
  EXPECT_EQ(d, 1e300);
  link.GetInt64(l);
  EXPECT_EQ(l, -9000000000LL);
  link.GetString(text, sizeof text);
  EXPECT_STREQ(text, "xyz");
  link.GetString(text, sizeof text);  // the null string put nothing: this is the empty one
  EXPECT_STREQ(text, "");
  EXPECT_EQ(link.GetBytes(bytes, 2), 2);
  EXPECT_EQ(Hex(std::string(bytes, 2)), "0102");

  // Bodies of 0, 96 and 97 bytes.
  for (int n : {0, 96, 97}) {
    const std::string body(static_cast<size_t>(n), 'q');
    link.SendHeader(20 + n, 0);
    link.PutBytes(body.data(), n);
    ASSERT_GT(link.SendFlush(), 0);
  }
  // The peer's code 5 arrives only after it has received all three of these frames.
  ASSERT_EQ(link.RecvHeader(&code), 32);
  EXPECT_EQ(code, 5);
  link.CloseLink();

  EXPECT_EQ(peer.Finish(), 0);
  const auto handshake = peer.Events("handshake");
  ASSERT_EQ(handshake.size(), 1u);
  EXPECT_EQ(handshake[0]["result"].asString(), "ok");
  EXPECT_TRUE(handshake[0]["client_hello_ok"].asBool());

  const auto frames = peer.Events("frame");
  // Four frames: the field frame plus the three body frames.
  ASSERT_EQ(frames.size(), 4u);
  const Json::Value& fields = frames[0]["fields"];
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[0][1].asInt(), -2);
  EXPECT_EQ(fields[1][1].asUInt(), 0xdeadbeefu);
  EXPECT_EQ(fields[2][1].asInt(), 5);
  EXPECT_EQ(fields[3][1].asDouble(), 1.5);
  EXPECT_EQ(fields[4][1].asDouble(), -2.25);
  EXPECT_EQ(fields[5][1].asInt64(), -2);
  EXPECT_EQ(Text(fields[6]), "abc");
  EXPECT_EQ(Text(fields[7]), "");
  EXPECT_EQ(Text(fields[8]), "abc");
  EXPECT_EQ(Text(fields[9]), "00ff10");
  EXPECT_EQ(frames[0]["code"].asInt(), 10001);
  EXPECT_EQ(frames[0]["sub"].asInt(), 3);

  // Sequence numbers of the agent's messages, and the body and pad lengths of the last three.
  const int bodies[] = {0, 96, 97};
  // These pad lengths are the values the peer must observe for bodies of 0, 96 and 97 bytes. The
  // padded totals are 96, 96 and 224.
  const int pads[] = {96, 0, 127};
  // The agent numbers its messages from 1 on each link.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(frames[static_cast<size_t>(k)]["seq"].asInt(), k + 1);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(frames[static_cast<size_t>(k) + 1]["body_len"].asInt(), bodies[k]);
    EXPECT_EQ(frames[static_cast<size_t>(k) + 1]["pad"].asInt(), pads[k]);
  }
  // And of the peer's, which the agent accepted in order.
  const auto sent = peer.Events("sent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["seq"].asInt(), 1);
  EXPECT_EQ(sent[1]["seq"].asInt(), 2);
}

TEST_F(PeerLinkTest, AgentAsClientOverIpv6WithoutRoleText) {
  if (!testutil::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this host";
  PeerProcess peer;
  const int port = StartServer(peer, {"--host", "::1", "--echo"});
  ASSERT_GT(port, 0);
  CTcpSSL link("::1", port);
  ASSERT_TRUE(link.IsOpen());
  // With no role text, the peer sees the client hello as the banner followed by CRLF and nothing
  // else.
  ASSERT_EQ(HandshakeClient(link, nullptr), 1);
  link.SendHeader(77, 1);
  link.PutString("echo", 16);
  // A 16-byte string field still flushes as 128 bytes, the same size as the empty and one-int
  // frames elsewhere in this file.
  ASSERT_EQ(link.SendFlush(), 128);
  int code = 0;
  char text[16];
  ASSERT_EQ(link.RecvHeader(&code), 32);
  EXPECT_EQ(code, 77);
  link.GetString(text, sizeof text);
  EXPECT_STREQ(text, "echo");
  link.CloseLink();

  EXPECT_EQ(peer.Finish(), 0);
  const auto handshake = peer.Events("handshake");
  ASSERT_EQ(handshake.size(), 1u);
  EXPECT_EQ(handshake[0]["client_hello"].asString(), Hex(v.banner + "\r\n"));
}

TEST_F(PeerLinkTest, ReconnectingTheSameObjectStartsAFreshChain) {
  PeerProcess peer;
  const std::string script = Script("reconnect.json", R"([
    {"recv": 1, "decode": "int32"}, {"code": 1, "sub": 0, "fields": [["int32", 100]]},
    {"recv_until_close": true}])");
  // The peer accepts two connections in turn and runs the script on each.
  const int port = StartServer(peer, {"--count", "2", "--script", script});
  ASSERT_GT(port, 0);

  CTcpSSL link;
  for (int round = 0; round < 2; ++round) {
    ASSERT_GT(link.Open("127.0.0.1", port, 10, 8196, 8196), 0) << round;
    ASSERT_EQ(HandshakeClient(link, v.hello.c_str()), 1) << round;
    link.SendHeader(10001, 0);
    link.PutInt(int32_t{round});
    ASSERT_EQ(link.SendFlush(), 128);
    int code = 0;
    int32_t value = 0;
    ASSERT_EQ(link.RecvHeader(&code), 32);
    link.GetInt(value);
    EXPECT_EQ(value, 100);
    link.CloseLink();
  }

  EXPECT_EQ(peer.Finish(), 0);
  EXPECT_EQ(peer.Events("handshake").size(), 2u);
  const auto frames = peer.Events("frame");
  ASSERT_EQ(frames.size(), 2u);
  for (int round = 0; round < 2; ++round) {
    // The sequence is back at 1 on the second connection, so reopening the same object resets the
    // numbering.
    EXPECT_EQ(frames[static_cast<size_t>(round)]["seq"].asInt(), 1);
    EXPECT_EQ(frames[static_cast<size_t>(round)]["fields"][0][1].asInt(), round);
  }
}

TEST_F(PeerLinkTest, AgentAsClientRefusesAServerWithAnotherKey) {
  PeerProcess peer;
  const int port = StartServer(peer, {"--wrong-key", "--echo"});
  ASSERT_GT(port, 0);
  CTcpSSL link("127.0.0.1", port);
  ASSERT_TRUE(link.IsOpen());
  // A failed handshake returns 0 and also closes the link, as the next check shows.
  EXPECT_EQ(HandshakeClient(link, v.hello.c_str()), 0);
  EXPECT_FALSE(link.IsOpen());
  peer.Finish();
}

TEST_F(PeerLinkTest, AgentAsClientFailsOnAShortBlock2) {
  PeerProcess peer;
  const int port = StartServer(peer, {"--short-block2", "50"});
  ASSERT_GT(port, 0);
  CTcpSSL link("127.0.0.1", port);
  ASSERT_TRUE(link.IsOpen());
  EXPECT_EQ(HandshakeClient(link, v.hello.c_str()), 0);
  EXPECT_FALSE(link.IsOpen());
  peer.Finish();
  // The peer saw the close and received nothing, so the agent sent no reply after the failure.
  const auto drain = peer.Events("drain");
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_TRUE(drain[0]["closed"].asBool());
  EXPECT_EQ(drain[0]["received"].asString(), "");
}

// ---- the agent as server ----

TEST_F(PeerLinkTest, AgentAsServerAnswersRequests) {
  STcpSSL listener;
  const int port = Listen(listener, nullptr);  // dual stack
  ASSERT_GT(port, 0);
  PeerProcess peer;
  const std::string script = Script("server.json", R"([
    {"code": 10001, "sub": 0, "fields": [["string", "manager"], ["string", "secret"]]},
    {"recv": 1},
    {"code": 10005, "sub": 17001},
    {"recv": 2, "decode": "int32,string"},
    {"code": 5, "sub": 0},
    {"expect_close": true}])");
  ASSERT_TRUE(StartClient(peer, port, {"--script", script}));

  char address[64];
  CTcpSSL session;
  // The text address of an IPv4 client comes out in plain dotted form even on the dual-stack
  // listener.
  session.SetSocket(listener.Accept(address, nullptr, sizeof address));
  ASSERT_TRUE(session.IsOpen());
  EXPECT_STREQ(address, "127.0.0.1");
  // The timeout is set before the handshake so a stalled peer cannot hang the test.
  session.SetTimeout(10);
  ASSERT_EQ(HandshakeServer(session, v.version.c_str()), 1);

  int code = 0;
  char id[32];
  char password[32];
  ASSERT_EQ(session.RecvHeader(&code), 32);
  EXPECT_EQ(code, 10001);
  session.GetString(id, sizeof id);
  session.GetString(password, sizeof password);
  EXPECT_STREQ(id, "manager");
  EXPECT_STREQ(password, "secret");
  session.SendHeader(1, 0);
  ASSERT_EQ(session.SendFlush(), 128);

  ASSERT_EQ(session.RecvHeader(&code), 32);
  EXPECT_EQ(code, 10005);
  EXPECT_EQ(session.GetSubMsg(), 17001);
  // A record and the end of the list, back to back.
  session.SendHeader(1, 0);
  session.PutInt(int32_t{12345});
  session.PutString("row", 64);
  ASSERT_EQ(session.SendFlush(), 128);
  session.SendHeader(5, 0);
  ASSERT_EQ(session.SendFlush(), 128);

  ASSERT_EQ(session.RecvHeader(&code), 32);
  EXPECT_EQ(code, 5);
  session.CloseLink();

  EXPECT_EQ(peer.Finish(), 0);
  const auto handshake = peer.Events("handshake");
  ASSERT_EQ(handshake.size(), 1u);
  EXPECT_EQ(handshake[0]["result"].asString(), "ok");
  EXPECT_TRUE(handshake[0]["server_hello_ok"].asBool());
  const auto frames = peer.Events("frame");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1]["fields"][0][1].asInt(), 12345);
  EXPECT_EQ(Text(frames[1]["fields"][1]), "row");
  // The peer sees the agent's replies numbered 1 to 3 on this link.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(frames[static_cast<size_t>(k)]["seq"].asInt(), k + 1);
  EXPECT_EQ(frames[2]["code"].asInt(), 5);
}

TEST_F(PeerLinkTest, WrongKeyGetsFailedAndAClosedSocket) {
  STcpSSL listener;
  const int port = Listen(listener);
  ASSERT_GT(port, 0);
  PeerProcess peer;
  // The peer uses the wrong key and sends a rebuilt block 3, which the server rejects.
  ASSERT_TRUE(StartClient(peer, port, {"--wrong-key", "--block3", "rebuild"}));
  CTcpSSL session;
  session.SetSocket(listener.Accept(nullptr, nullptr, 0));
  session.SetTimeout(10);
  EXPECT_EQ(HandshakeServer(session, v.version.c_str()), 0);
  EXPECT_FALSE(session.IsOpen());

  EXPECT_EQ(peer.Finish(), 1);
  const auto handshake = peer.Events("handshake");
  ASSERT_EQ(handshake.size(), 1u);
  EXPECT_EQ(handshake[0]["result"].asString(), "failed");
  EXPECT_EQ(handshake[0]["reason"].asString(), "peer sent failed");
  // The server's only reply is the text "failed", which the peer reports hex-encoded.
  EXPECT_EQ(handshake[0]["received"].asString(), Hex("failed"));
}

// A client with the wrong key that follows the protocol passes the server's check (its block 3
// is block 2 again) and stops at block 4 itself; the manager session's credentials are the check.
TEST_F(PeerLinkTest, WrongKeyEchoPassesTheServerAndFailsAtTheClient) {
  STcpSSL listener;
  const int port = Listen(listener);
  ASSERT_GT(port, 0);
  PeerProcess peer;
  ASSERT_TRUE(StartClient(peer, port, {"--wrong-key"}));
  CTcpSSL session;
  session.SetSocket(listener.Accept(nullptr, nullptr, 0));
  session.SetTimeout(10);
  EXPECT_EQ(HandshakeServer(session, v.version.c_str()), 1);
  EXPECT_EQ(peer.Finish(), 1);
  const auto handshake = peer.Events("handshake");
  ASSERT_EQ(handshake.size(), 1u);
  EXPECT_EQ(handshake[0]["reason"].asString(), "hello echo mismatch");
  int code = 0;
  // Once the peer has quit, the next header read returns -1 and closes the session.
  EXPECT_EQ(session.RecvHeader(&code), -1);
  EXPECT_FALSE(session.IsOpen());
}

TEST_F(PeerLinkTest, AgentAsServerFailsOnAShortClientHello) {
  STcpSSL listener;
  const int port = Listen(listener);
  ASSERT_GT(port, 0);
  PeerProcess peer;
  ASSERT_TRUE(StartClient(peer, port, {"--short-block1", "50"}));
  CTcpSSL session;
  session.SetSocket(listener.Accept(nullptr, nullptr, 0));
  session.SetTimeout(10);
  EXPECT_EQ(HandshakeServer(session, v.version.c_str()), 0);
  EXPECT_FALSE(session.IsOpen());
  // The peer exits 0 here because it saw a closed link with nothing received, which is what it
  // waits for.
  EXPECT_EQ(peer.Finish(), 0);
  const auto drain = peer.Events("drain");
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_EQ(drain[0]["received"].asString(), "");
  EXPECT_TRUE(drain[0]["closed"].asBool());
}

// ---- crafted frames through the enciphered link ----

struct CraftedStep {
  const char* name;
  std::string step;         // the peer's script step that sends the bad frame
  bool peerCloses = false;  // the peer closes after sending instead of waiting for the close
};

// Prints the case name in place of the raw struct in gtest output.
void PrintTo(const CraftedStep& c, std::ostream* os) { *os << c.name; }

class PeerCraftedFrame : public PeerLinkTest, public ::testing::WithParamInterface<CraftedStep> {};

TEST_P(PeerCraftedFrame, FailsAndCloses) {
  STcpSSL listener;
  const int port = Listen(listener);
  ASSERT_GT(port, 0);
  PeerProcess peer;
  // Either the peer closes by itself, or it waits to see the agent close.
  const std::string tail =
      GetParam().peerCloses ? R"({"close": true})" : R"({"expect_close": true})";
  const std::string script = Script("crafted.json", "[" + GetParam().step + ", " + tail + "]");
  ASSERT_TRUE(StartClient(peer, port, {"--script", script}));
  CTcpSSL session;
  session.SetSocket(listener.Accept(nullptr, nullptr, 0));
  session.SetTimeout(10);
  ASSERT_EQ(HandshakeServer(session, v.version.c_str()), 1);
  // Starting at -1 shows that RecvHeader itself wrote the 0 checked below.
  int code = -1;
  EXPECT_EQ(session.RecvHeader(&code), -1);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(session.IsOpen());
  peer.Finish();
  // A peer that closes by itself reports no drain, so there is nothing further to check.
  if (GetParam().peerCloses) return;
  const auto drain = peer.Events("drain");
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_TRUE(drain[0]["closed"].asBool());
  EXPECT_EQ(drain[0]["received"].asString(), "");
}

// Each case name also becomes the test's name through the generator on the last line. Only the
// truncated body has the peer close by itself.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerCraftedFrame,
    ::testing::Values(
        CraftedStep{"sequence_starting_at_0", R"({"code": 1, "seq": 0})"},
        CraftedStep{"wrong_magic", R"({"code": 1, "override": {"magic": 1647845473}})"},
        CraftedStep{"negative_body_length",
                    R"({"code": 1, "override": {"body_len": -32, "pad_len": 0, "pad_bytes": 96}})"},
        CraftedStep{"over_the_limit", R"({"code": 1, "override": {"body_len": 5048576}})"},
        CraftedStep{"ragged_frame",
                    R"({"code": 1, "override": {"body_len": 10, "pad_len": 10, "pad_bytes": 96}})"},
        CraftedStep{"truncated_body",
                    R"({"code": 1, "fields": [["bytes", ")" + std::string(256, 'a') +
                        R"("]], "truncate": 128})",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
