// Mailboxes: unbounded FIFOs of 64-bit words with names and never-reused identifiers.
// Mailboxes and queued words are records of the stand-in's own memory.
#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "velk.h"
#include "velk_internal.h"

namespace velk {
namespace {

constexpr std::size_t kNameBytes = 8;

struct QueuedWord {
  uint64_t word;
  QueuedWord* next;
};

struct Mailbox {
  velk_mailbox_t id;
  char name[kNameBytes];
  std::size_t name_length;
  QueuedWord* first;  // oldest word
  QueuedWord* last;
  bool deleted;
  // Receivers waiting on it: a deleted mailbox is freed by the last one to leave.
  uint32_t waiters;
  pthread_cond_t word_or_delete;
  Mailbox* next;
};

// g_mailbox_lock guards every field below and every mailbox. A delete unlinks the
// mailbox at once; its receivers still hold it until they have seen the delete.
pthread_mutex_t g_mailbox_lock = PTHREAD_MUTEX_INITIALIZER;
Mailbox* g_mailboxes = nullptr;
velk_mailbox_t g_last_mailbox_id = 0;

class MailboxGuard {
 public:
  MailboxGuard() { pthread_mutex_lock(&g_mailbox_lock); }
  ~MailboxGuard() { pthread_mutex_unlock(&g_mailbox_lock); }
  MailboxGuard(const MailboxGuard&) = delete;
  MailboxGuard& operator=(const MailboxGuard&) = delete;
};

Mailbox* find_live(velk_mailbox_t id) {
  for (Mailbox* mailbox = g_mailboxes; mailbox; mailbox = mailbox->next) {
    if (mailbox->id == id) return mailbox;
  }
  return nullptr;
}

void drop_words(Mailbox* mailbox) {
  while (QueuedWord* word = mailbox->first) {
    mailbox->first = word->next;
    kernel_free(word);
  }
  mailbox->last = nullptr;
}

void free_mailbox(Mailbox* mailbox) {
  drop_words(mailbox);
  pthread_cond_destroy(&mailbox->word_or_delete);
  kernel_free(mailbox);
}

}  // namespace
}  // namespace velk

using namespace velk;

extern "C" {

velk_mailbox_t velk_mailbox_create(const char* name, int /*option*/) {
  if (!name) return 0;
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_MAILBOX_CREATE, &injected)) return 0;
  // A name is its first 8 bytes, up to a zero byte; it need not be terminated.
  std::size_t length = strnlen(name, kNameBytes);
  MailboxGuard guard;
  for (Mailbox* mailbox = g_mailboxes; mailbox; mailbox = mailbox->next) {
    if (mailbox->name_length == length && std::memcmp(mailbox->name, name, length) == 0) return 0;
  }
  if (g_last_mailbox_id == UINT64_MAX) return 0;  // identifiers are not reused
  auto* mailbox = static_cast<Mailbox*>(kernel_calloc(1, sizeof(Mailbox)));
  if (!mailbox) return 0;  // nothing changed: a later create may succeed
  if (pthread_cond_init(&mailbox->word_or_delete, nullptr) != 0) {
    kernel_free(mailbox);
    return 0;
  }
  std::memcpy(mailbox->name, name, length);
  mailbox->name_length = length;
  mailbox->id = ++g_last_mailbox_id;
  mailbox->next = g_mailboxes;
  g_mailboxes = mailbox;
  return mailbox->id;
}

int velk_mailbox_send(velk_mailbox_t id, int /*option*/, uint64_t word) {
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_MAILBOX_SEND, &injected)) return injected;
  MailboxGuard guard;
  Mailbox* mailbox = find_live(id);
  if (!mailbox) return VELK_STANDIN_ENOTFOUND;
  auto* queued = static_cast<QueuedWord*>(kernel_alloc(sizeof(QueuedWord)));
  if (!queued) return VELK_STANDIN_ENOMEM;
  *queued = QueuedWord{word, nullptr};
  if (mailbox->last) mailbox->last->next = queued;
  else mailbox->first = queued;
  mailbox->last = queued;
  pthread_cond_signal(&mailbox->word_or_delete);
  return 0;
}

int velk_mailbox_receive(velk_mailbox_t id, int /*option: wait*/, uint64_t* word) {
  if (!word) return VELK_STANDIN_EINVAL;
  MailboxGuard guard;
  Mailbox* mailbox = find_live(id);
  if (!mailbox) return VELK_STANDIN_ENOTFOUND;
  ++mailbox->waiters;
  while (!mailbox->deleted && !mailbox->first) {
    pthread_cond_wait(&mailbox->word_or_delete, &g_mailbox_lock);
  }
  --mailbox->waiters;
  if (mailbox->deleted) {
    if (mailbox->waiters == 0) free_mailbox(mailbox);
    return VELK_STANDIN_ENOTFOUND;
  }
  QueuedWord* first = mailbox->first;
  mailbox->first = first->next;
  if (!mailbox->first) mailbox->last = nullptr;
  *word = first->word;
  kernel_free(first);
  return 0;
}

int velk_mailbox_delete(velk_mailbox_t id) {
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_MAILBOX_DELETE, &injected)) return injected;
  MailboxGuard guard;
  for (Mailbox** link = &g_mailboxes; *link; link = &(*link)->next) {
    Mailbox* mailbox = *link;
    if (mailbox->id != id) continue;
    *link = mailbox->next;
    mailbox->deleted = true;
    drop_words(mailbox);
    if (mailbox->waiters == 0) {
      free_mailbox(mailbox);
    } else {
      pthread_cond_broadcast(&mailbox->word_or_delete);
    }
    return 0;
  }
  return VELK_STANDIN_ENOTFOUND;
}

}  // extern "C"
