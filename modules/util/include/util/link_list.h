// CLinkList: singly linked list of pointers; the list owns its nodes, never
// the values. Callers sharing a list between threads hold their own lock.
#pragma once

template <class T>
struct CLinkNode {
  T value{};
  CLinkNode* next = nullptr;  // the next older node
};

template <class T>
class CLinkList {
 public:
  CLinkList() = default;
  CLinkList(const CLinkList&) = delete;
  CLinkList& operator=(const CLinkList&) = delete;
  ~CLinkList() { RemoveAll(); }

  void Add(T value) {
    head_ = new CLinkNode<T>{value, head_};
    ++count_;
  }

  // Entry i in insertion order (0 is the oldest); out of range gives T{}.
  T GetAt(int i) const {
    if (i < 0 || i >= count_) return T{};
    CLinkNode<T>* node = head_;
    for (int steps = count_ - i - 1; steps > 0 && node != nullptr; --steps) node = node->next;
    return node != nullptr ? node->value : T{};
  }

  int GetCount() const { return count_; }

  void RemoveAll() {
    while (head_ != nullptr) {
      CLinkNode<T>* next = head_->next;
      delete head_;
      head_ = next;
    }
    count_ = 0;
  }

  CLinkNode<T>* Head() const { return head_; }

 private:
  CLinkNode<T>* head_ = nullptr;
  int count_ = 0;
};
