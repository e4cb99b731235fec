// tcptable.h
//
// This machine's TCP sockets as the kernel's connection tables (/proc/net/tcp and tcp6) list
// them: the ports, the state and the inode of each row, for tests that look at sockets of
// another process or at states that the socket calls do not show.
#ifndef VELMAR_TESTS_TESTUTIL_TCPTABLE_H_
#define VELMAR_TESTS_TESTUTIL_TCPTABLE_H_

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

struct TcpRow {
  int localPort = -1;
  int remotePort = -1;
  int state = -1;  // 1 established, 10 listening
  std::string inode;
  std::string line;  // the row as the table gives it
};

constexpr int kTcpEstablished = 1;
constexpr int kTcpListen = 10;

// Every row of both tables. The tables are read in pieces while sockets come and go, so a
// socket can show up twice.
inline std::vector<TcpRow> TcpRows() {
  const auto port = [](const std::string& address) {
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  std::vector<TcpRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      TcpRow row;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> row.inode;
      if (!fields) continue;
      row.localPort = port(local);
      row.remotePort = port(remote);
      row.state = std::stoi(state, nullptr, 16);
      row.line = line;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_TCPTABLE_H_
