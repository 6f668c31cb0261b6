// The certificate library's doubly linked lists and its allocator.
#include <cstdlib>

#include "platform/osad_fault_state.h"
#include "platform/pki_x509.h"

void* kryp_malloc(size_t size) {
  if (osad_fault::Fail(osad_fault::kAlloc)) return nullptr;
  return std::malloc(size);
}

void* kryp_calloc(size_t count, size_t size) {
  if (osad_fault::Fail(osad_fault::kAlloc)) return nullptr;
  return std::calloc(count, size);
}

void* kryp_realloc(void* p, size_t size) {
  if (osad_fault::Fail(osad_fault::kAlloc)) return nullptr;
  return std::realloc(p, size);
}

void kryp_free(void* p) { std::free(p); }

SEC_List* SEC_LIST_new(void) { return static_cast<SEC_List*>(kryp_calloc(1, sizeof(SEC_List))); }

int SEC_LIST_addElement(SEC_List* list, void* data) {
  if (list == nullptr) return -1;
  auto* node = static_cast<SEC_ListNode*>(kryp_calloc(1, sizeof(SEC_ListNode)));
  if (node == nullptr) return -1;
  node->data = data;
  node->prev = list->last;
  if (list->last != nullptr) {
    list->last->next = node;
  } else {
    list->first = node;
  }
  list->last = node;
  list->curr = node;
  list->count++;
  return 0;
}

void SEC_LIST_deleteAll(SEC_List* list, SEC_ListFreeFunc free_data) {
  if (list == nullptr) return;
  SEC_ListNode* node = list->first;
  while (node != nullptr) {
    SEC_ListNode* next = node->next;
    if (free_data != nullptr && node->data != nullptr) free_data(node->data);
    kryp_free(node);
    node = next;
  }
  kryp_free(list);
}

SEC_ListNode* SEC_LIST_firstNode(const SEC_List* list) {
  return list != nullptr ? list->first : nullptr;
}

SEC_ListNode* SEC_LIST_getNextNode(const SEC_List* list, const SEC_ListNode* node) {
  if (list == nullptr || node == nullptr) return nullptr;
  return node->next;
}

void* SEC_LIST_getData(const SEC_ListNode* node) { return node != nullptr ? node->data : nullptr; }
