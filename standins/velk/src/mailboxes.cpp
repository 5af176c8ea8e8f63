// Mailboxes: unbounded FIFOs of 64-bit words with names and never-reused identifiers.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "velk.h"
#include "velk_internal.h"

namespace velk {
namespace {

constexpr std::size_t kNameBytes = 8;

struct Mailbox {
  char name[kNameBytes];
  std::size_t name_length;
  std::deque<uint64_t> words;
  bool deleted = false;
  std::condition_variable word_or_delete;
};

// One lock for every mailbox; a receiver keeps its mailbox alive through the
// shared pointer while it waits, so a delete can drop it from the table at once.
struct MailboxTable {
  std::mutex lock;
  std::map<velk_mailbox_t, std::shared_ptr<Mailbox>> live;
  velk_mailbox_t last_id = 0;
};

MailboxTable& table() {
  // Made on first use, whatever the start-up order, and never destroyed: threads
  // such as a never-joined listener may still wait on it while the program exits.
  static MailboxTable* instance = new MailboxTable;
  return *instance;
}

std::shared_ptr<Mailbox> find_live(MailboxTable& mailboxes, velk_mailbox_t id) {
  auto it = mailboxes.live.find(id);
  return it == mailboxes.live.end() ? nullptr : it->second;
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
  MailboxTable& mailboxes = table();
  std::lock_guard<std::mutex> guard(mailboxes.lock);
  for (const auto& [id, mailbox] : mailboxes.live) {
    if (mailbox->name_length == length && std::memcmp(mailbox->name, name, length) == 0) return 0;
  }
  try {
    auto mailbox = std::make_shared<Mailbox>();
    std::memcpy(mailbox->name, name, length);
    mailbox->name_length = length;
    velk_mailbox_t id = mailboxes.last_id + 1;
    mailboxes.live.emplace(id, std::move(mailbox));
    mailboxes.last_id = id;
    return id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int velk_mailbox_send(velk_mailbox_t id, int /*option*/, uint64_t word) {
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_MAILBOX_SEND, &injected)) return injected;
  MailboxTable& mailboxes = table();
  std::lock_guard<std::mutex> guard(mailboxes.lock);
  std::shared_ptr<Mailbox> mailbox = find_live(mailboxes, id);
  if (!mailbox) return VELK_STANDIN_ENOTFOUND;
  try {
    mailbox->words.push_back(word);
  } catch (const std::bad_alloc&) {
    return VELK_STANDIN_ENOMEM;
  }
  mailbox->word_or_delete.notify_one();
  return 0;
}

int velk_mailbox_receive(velk_mailbox_t id, int /*option: wait*/, uint64_t* word) {
  if (!word) return VELK_STANDIN_EINVAL;
  MailboxTable& mailboxes = table();
  std::unique_lock<std::mutex> guard(mailboxes.lock);
  std::shared_ptr<Mailbox> mailbox = find_live(mailboxes, id);
  if (!mailbox) return VELK_STANDIN_ENOTFOUND;
  mailbox->word_or_delete.wait(guard, [&] { return mailbox->deleted || !mailbox->words.empty(); });
  if (mailbox->deleted) return VELK_STANDIN_ENOTFOUND;
  *word = mailbox->words.front();
  mailbox->words.pop_front();
  return 0;
}

int velk_mailbox_delete(velk_mailbox_t id) {
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_MAILBOX_DELETE, &injected)) return injected;
  MailboxTable& mailboxes = table();
  std::lock_guard<std::mutex> guard(mailboxes.lock);
  auto it = mailboxes.live.find(id);
  if (it == mailboxes.live.end()) return VELK_STANDIN_ENOTFOUND;
  std::shared_ptr<Mailbox> mailbox = std::move(it->second);
  mailboxes.live.erase(it);
  mailbox->deleted = true;
  mailbox->words.clear();
  mailbox->word_or_delete.notify_all();
  return 0;
}

}  // extern "C"
