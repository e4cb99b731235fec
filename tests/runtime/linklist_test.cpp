#include "linklist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Row {
  int id;
  char name[16];
};

std::vector<int> Ids(const CLinkList<Row>& list) {
  std::vector<int> ids;
  // GetNext hands back the record at pos and moves pos on, so the loop ends once the last record
  // has set pos to nullptr.
  for (auto pos = list.GetHeadPosition(); pos != nullptr;) ids.push_back(list.GetNext(pos)->id);
  return ids;
}

void Fill(CLinkList<Row>& list, int count) {
  // Ids run 1 to count, so a list's order can be read straight off Ids().
  for (int i = 1; i <= count; ++i) list.AddTail(Row{i, "row"});
}

TEST(LinkList, GetNextOnTheLastNodeEndsTheWalk) {
  CLinkList<Row> list;
  Fill(list, 2);
  auto pos = list.GetHeadPosition();
  EXPECT_EQ(list.GetNext(pos)->id, 1);
  const Row* last = list.GetNext(pos);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, 2);
  EXPECT_EQ(pos, nullptr);
  // Once the walk has ended, GetNext on the null position yields nullptr rather than a record.
  EXPECT_EQ(list.GetNext(pos), nullptr);
}

TEST(LinkList, RemovingTheOnlyNodeLeavesAnEmptyListThatStillTakesRecords) {
  CLinkList<Row> list;
  EXPECT_EQ(list.GetCount(), 0);
  // RemoveHead returns how many records it took out: 0 on an empty list, 1 otherwise.
  EXPECT_EQ(list.RemoveHead(), 0);
  list.AddTail(Row{7, "x"});
  EXPECT_EQ(list.RemoveHead(), 1);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetHeadPosition(), nullptr);
  EXPECT_EQ(list.GetCount(), 0);
  // A stale tail would link the new node behind the freed one.
  list.AddTail(Row{8, "y"});
  // The second add checks that the first one set both head and tail.
  list.AddTail(Row{9, "z"});
  EXPECT_EQ(Ids(list), (std::vector<int>{8, 9}));
}

TEST(LinkList, KeepsTheValueAddedNotTheCallersLaterChange) {
  CLinkList<Row> list;
  Row row{1, "before"};
  list.AddTail(row);
  // The list holds its own copy, so changes made after AddTail must not show in the stored record.
  row.id = 2;
  snprintf(row.name, sizeof(row.name), "after");
  auto pos = list.GetHeadPosition();
  const Row* kept = list.GetNext(pos);
  EXPECT_EQ(kept->id, 1);
  EXPECT_STREQ(kept->name, "before");
}

struct RemoveAtCase {
  int index;  // position from 0 in the list 1..4
  std::vector<int> rest;
};

class LinkListRemoveAt : public ::testing::TestWithParam<RemoveAtCase> {};

TEST_P(LinkListRemoveAt, UnlinksTheNodeAndKeepsHeadAndTailRight) {
  CLinkList<Row> list;
  Fill(list, 4);
  auto pos = list.GetHeadPosition();
  // Advancing index times leaves pos on the node holding id index + 1.
  for (int i = 0; i < GetParam().index; ++i) list.GetNext(pos);
  Row removed{};
  ASSERT_EQ(list.RemoveAt(pos, &removed), 1);
  EXPECT_EQ(removed.id, GetParam().index + 1);
  EXPECT_EQ(Ids(list), GetParam().rest);
  // The tail must still be right for adding, the head for removing.
  list.AddTail(Row{5, "tail"});
  std::vector<int> expected = GetParam().rest;
  expected.push_back(5);
  EXPECT_EQ(Ids(list), expected);
  // Reading and removing the head in order checks that the head moves correctly after RemoveAt.
  for (int id : expected) {
    auto head = list.GetHeadPosition();
    EXPECT_EQ(list.GetNext(head)->id, id);
    list.RemoveHead();
  }
  EXPECT_TRUE(list.IsEmpty());
}

// Indices 0, 1 and 3 remove the head, a middle node and the tail of the four-node list.
INSTANTIATE_TEST_SUITE_P(Cases, LinkListRemoveAt,
                         ::testing::Values(RemoveAtCase{0, {2, 3, 4}}, RemoveAtCase{1, {1, 3, 4}},
                                           RemoveAtCase{3, {1, 2, 3}}),
                         [](const auto& info) { return "at" + std::to_string(info.param.index); });

TEST(LinkList, RemoveAtWithoutNodeOrOutput) {
  CLinkList<Row> list;
  // A null position removes nothing, and a null output pointer is allowed when only the unlinking
  // matters.
  EXPECT_EQ(list.RemoveAt(nullptr, nullptr), 0);
  list.AddTail(Row{1, "only"});
  EXPECT_EQ(list.RemoveAt(list.GetHeadPosition(), nullptr), 1);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(LinkList, AddTailListCopiesEveryRecordInOrder) {
  CLinkList<Row> list;
  CLinkList<Row> other;
  Fill(list, 1);
  Fill(other, 3);
  // AddTailList returns the number of records copied and leaves the source list unchanged.
  EXPECT_EQ(list.AddTailList(other), 3);
  EXPECT_EQ(Ids(list), (std::vector<int>{1, 1, 2, 3}));
  EXPECT_EQ(Ids(other), (std::vector<int>{1, 2, 3}));
  // Adding a list to itself copies each record once instead of chasing its own tail.
  EXPECT_EQ(other.AddTailList(other), 3);
  // Three records plus the three copied from itself.
  EXPECT_EQ(other.GetCount(), 6);
}

}  // namespace
