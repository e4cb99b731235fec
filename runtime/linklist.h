// linklist.h
//
// CLinkList is the agent's doubly linked list of plain records. Every added record is copied
// into a node of its own, so the caller may change or reuse its record afterwards. The list owns
// its nodes and frees them when records are removed or the list is destroyed; no element count
// is kept (GetCount walks the list).
//
// Iteration runs head to tail through a position, the node pointer:
//
//   for (auto pos = list.GetHeadPosition(); pos != nullptr;) {
//     Row* row = list.GetNext(pos);
//     ...
//   }
//
// The list takes no lock: its owner serialises access (each monitor fills one list of its double
// buffer in the collector thread while a session thread reads and empties the other).
#ifndef VELMAR_MONITOR_LINKLIST_H_
#define VELMAR_MONITOR_LINKLIST_H_

#include <new>

template <typename T>
class CLinkList {
 public:
  struct Node {
    T data;
    Node* next;
    Node* prev;
  };
  using Position = Node*;

  CLinkList() = default;
  ~CLinkList() { RemoveAll(); }

  CLinkList(const CLinkList&) = delete;
  CLinkList& operator=(const CLinkList&) = delete;

  // Copies the record into a new node after the tail. Returns the node, nullptr when no memory.
  Node* AddTail(const T& record) {
    Node* node = new (std::nothrow) Node{record, nullptr, m_pTail};
    if (node == nullptr) return nullptr;
    if (m_pTail != nullptr) {
      m_pTail->next = node;
    } else {
      m_pHead = node;
    }
    m_pTail = node;
    return node;
  }

  // Frees the head node. Returns 1, or 0 when the list was empty.
  int RemoveHead() {
    if (m_pHead == nullptr) return 0;
    Unlink(m_pHead);
    return 1;
  }

  // Copies the node's record into out (when given), unlinks and frees the node. Returns 1, or 0
  // for a null node. The node must belong to this list.
  int RemoveAt(Position node, T* out) {
    if (node == nullptr) return 0;
    if (out != nullptr) *out = node->data;
    Unlink(node);
    return 1;
  }

  void RemoveAll() {
    while (RemoveHead() != 0) {
    }
  }

  bool IsEmpty() const { return m_pHead == nullptr; }

  Position GetHeadPosition() const { return m_pHead; }

  // The record at the position; the position moves to the next node (null after the tail).
  // A null position gives nullptr.
  T* GetNext(Position& position) const {
    if (position == nullptr) return nullptr;
    T* record = &position->data;
    position = position->next;
    return record;
  }

  int GetCount() const {
    int count = 0;
    for (const Node* node = m_pHead; node != nullptr; node = node->next) ++count;
    return count;
  }

  // Adds a copy of every record of other, head to tail. Returns how many were added. Adding a
  // list to itself copies each record once.
  int AddTailList(const CLinkList& other) {
    const int count = other.GetCount();
    int added = 0;
    for (Position pos = other.GetHeadPosition(); pos != nullptr && added < count;) {
      if (AddTail(*other.GetNext(pos)) == nullptr) break;
      ++added;
    }
    return added;
  }

 private:
  void Unlink(Node* node) {
    if (node->prev != nullptr) {
      node->prev->next = node->next;
    } else {
      m_pHead = node->next;
    }
    if (node->next != nullptr) {
      node->next->prev = node->prev;
    } else {
      m_pTail = node->prev;
    }
    delete node;
  }

  Node* m_pHead = nullptr;
  Node* m_pTail = nullptr;
};

#endif  // VELMAR_MONITOR_LINKLIST_H_
