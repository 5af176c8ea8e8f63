// The C++ library's main parts as a loaded object uses them: strings and streams,
// locales, containers and algorithms, callables and smart pointers, threads and their
// synchronisation, futures, one-time calls and clocks. Built without exceptions, so
// nothing here throws.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Prints the failed condition with file and line, flushes stdout so the message is written before
// the caller acts on the return, and returns the line number from the enclosing function.
#define CHECK(condition)                                                              \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::printf("check failed: %s:%d: %s\n", __FILE__, __LINE__, #condition);       \
      std::fflush(stdout);                                                            \
      return __LINE__;                                                                \
    }                                                                                 \
  } while (0)

// Returns the first non-zero line a group reports, so run_area stops at the first failing group
// and passes its line on.
#define RUN(group)                       \
  do {                                   \
    if (int line = (group)) return line; \
  } while (0)

namespace {

int strings_and_streams() {
  std::string text = "loaded";
  text += ' ';
  text.append(3, '!');
  text.insert(0, "an ");
  // Traced: loaded, a space, three !, then an in front give "an loaded !!!", 13 characters.
  CHECK(text == "an loaded !!!" && text.size() == 13);
  CHECK(text.find("load") == 3 && text.rfind('!') == 12 && text.substr(3, 6) == "loaded");
  std::string large(1000, 'x');  // past the short-string buffer
  // Five characters at offset 10 are replaced by five, so the size stays 1000.
  large.replace(10, 5, "short");
  CHECK(large.size() == 1000 && large.compare(10, 5, "short") == 0);
  // stoi skips leading spaces and stops at the first non-digit, giving 17.
  CHECK(std::to_string(-42) == "-42" && std::stoi("  17abc") == 17);

  std::ostringstream out;
  // std::hex and std::boolalpha stay set on the stream once inserted, so they apply to 255 and
  // true, while 42 and 2.5 use the defaults.
  out << 42 << ' ' << 2.5 << ' ' << std::hex << 255 << ' ' << std::boolalpha << true;
  CHECK(out.str() == "42 2.5 ff true");
  std::istringstream in("7 words 3.25\nnext line");
  int number = 0;
  std::string word, line;
  double value = 0;
  in >> number >> word >> value;
  CHECK(number == 7 && word == "words" && value == 3.25);
  // After the three extractions the position is just before the newline; ignore(1) skips it so
  // getline reads the next line whole.
  in.ignore(1);
  CHECK(std::getline(in, line) && line == "next line");
  // Nothing is left, so the extraction fails and sets eofbit.
  CHECK(!(in >> number) && in.eof());

  // std::endl flushes, so good() tells whether the write through cout succeeded.
  std::cout << "cxx: std::cout reaches the launcher's output " << 12345 << std::endl;
  CHECK(std::cout.good());
  return 0;
}

int locales() {
  const std::locale classic = std::locale::classic();
  CHECK(classic.name() == "C");
  const auto& ctype = std::use_facet<std::ctype<char>>(classic);
  CHECK(ctype.toupper('q') == 'Q' && ctype.is(std::ctype_base::digit, '7'));
  CHECK(std::has_facet<std::numpunct<char>>(classic));
  CHECK(std::use_facet<std::numpunct<char>>(classic).decimal_point() == '.');

  std::ostringstream out;
  out.imbue(classic);
  // showpos is switched off before the double, so only 1234567 gets a plus sign; the classic
  // locale adds no grouping, and fixed with precision 2 rounds 3.14159 to 3.14.
  out << std::showpos << 1234567 << std::noshowpos << ' ' << std::fixed;
  out.precision(2);
  out << 3.14159;
  CHECK(out.str() == "+1234567 3.14");
  const auto& collate = std::use_facet<std::collate<char>>(classic);
  const std::string a = "apple", b = "banana";
  // apple comes before banana in the classic locale's collation, so compare returns a negative
  // value.
  CHECK(collate.compare(a.data(), a.data() + a.size(), b.data(), b.data() + b.size()) < 0);
  return 0;
}

int containers_and_algorithms() {
  std::vector<int> values = {5, 3, 9, 1, 7, 3};
  std::sort(values.begin(), values.end());
  CHECK((values == std::vector<int>{1, 3, 3, 5, 7, 9}));
  // unique gathers the distinct values at the front and returns their new end; erase drops the
  // tail, leaving 1, 3, 5, 7, 9 with sum 25.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  CHECK(values.size() == 5 && std::accumulate(values.begin(), values.end(), 0) == 25);
  CHECK(std::binary_search(values.begin(), values.end(), 7));
  const auto big = std::find_if(values.begin(), values.end(), [](int v) { return v > 4; });
  CHECK(big != values.end() && *big == 5);
  std::vector<int> squares(values.size());
  std::transform(values.begin(), values.end(), squares.begin(), [](int v) { return v * v; });
  CHECK(squares.back() == 81 && *std::max_element(squares.begin(), squares.end()) == 81);

  std::map<std::string, int> ordered = {{"pear", 3}, {"apple", 1}, {"fig", 2}};
  ordered["kiwi"] = 4;
  CHECK(ordered.begin()->first == "apple" && ordered.rbegin()->first == "pear");
  // lower_bound finds the first key not less than g: fig is less, kiwi is not.
  CHECK(ordered.lower_bound("g")->first == "kiwi");

  std::unordered_map<std::string, int> counts;
  for (const char* w : {"a", "b", "a", "c", "a"}) ++counts[w];
  CHECK(counts.size() == 3 && counts["a"] == 3 && counts.count("z") == 0);
  // None of the keys 0 to 999 matches a, b or c, so the size grows to 1003; growth rehashes and
  // keeps the load factor within its maximum.
  for (int i = 0; i < 1000; ++i) counts[std::to_string(i)] = i;  // rehashes
  CHECK(counts.size() == 1003 && counts.at("999") == 999 && counts.load_factor() <= counts.max_load_factor());

  std::deque<int> queue;
  // Even i go to the front and odd i to the back: 598 ends first and 599 last, with 0 and 1
  // meeting at indices 299 and 300; after one pop_front they sit at 298 and 299.
  for (int i = 0; i < 600; ++i) (i % 2 ? queue.push_back(i) : queue.push_front(i));
  CHECK(queue.size() == 600 && queue.front() == 598 && queue.back() == 599);
  queue.pop_front();
  CHECK(queue.front() == 596 && queue[298] == 0 && queue[299] == 1);

  // The duplicate 8 is dropped and std::greater puts the largest first; inserting 4 again reports
  // false.
  std::set<int, std::greater<int>> descending = {4, 8, 1, 8};
  CHECK(descending.size() == 3 && *descending.begin() == 8);
  CHECK(!descending.insert(4).second);
  return 0;
}

// Counts live instances through the shared counter, raising it in the constructor and lowering it
// in the destructor, so zero means every owner released its object.
struct Tracked {
  explicit Tracked(int* counter) : counter(counter) { ++*counter; }
  ~Tracked() { --*counter; }
  int* counter;
};

int callables_and_pointers() {
  int base = 10;
  // base is captured by reference, so the later assignment is seen: 20 + 1 = 21.
  std::function<int(int)> add = [&base](int v) { return base + v; };
  base = 20;
  CHECK(add(1) == 21);
  std::function<int(int)> empty;
  CHECK(!empty && static_cast<bool>(add));
  // _2 becomes minus's first operand and _1 its second, so bound(3, 10) computes 10 - 3 = 7.
  const auto bound = std::bind(std::minus<int>(), std::placeholders::_2, std::placeholders::_1);
  CHECK(bound(3, 10) == 7);

  int alive = 0;
  {
    auto owner = std::make_unique<Tracked>(&alive);
    CHECK(alive == 1);
    // The move hands ownership over without a new Tracked, so alive stays 1 and owner is empty;
    // the destructor runs once when moved leaves the block.
    std::unique_ptr<Tracked> moved = std::move(owner);
    CHECK(!owner && moved && alive == 1);
  }
  CHECK(alive == 0);

  std::weak_ptr<Tracked> watcher;
  {
    auto shared = std::make_shared<Tracked>(&alive);
    watcher = shared;
    std::shared_ptr<Tracked> second = shared;
    // A weak_ptr does not add to use_count, so the two shared owners give 2.
    CHECK(shared.use_count() == 2 && !watcher.expired());
  }
  // Leaving the block drops both owners, which destroys the object and expires watcher.
  CHECK(watcher.expired() && alive == 0);
  int deleted = 0;
  {
    // The custom deleter runs once, when the last owner goes out of scope.
    std::shared_ptr<int> custom(new int(5), [&deleted](int* p) {
      ++deleted;
      delete p;
    });
  }
  CHECK(deleted == 1);
  return 0;
}

int threads_and_synchronisation() {
  // Several threads add into one total under a mutex.
  std::mutex mutex;
  long total = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&mutex, &total, t] {
      for (int i = 0; i < 1000; ++i) {
        std::lock_guard<std::mutex> hold(mutex);
        total += t;
      }
    });
  // Every worker is joined before total is read, so all additions are visible.
  for (auto& w : workers) w.join();
  CHECK(total == 6000);

  // A producer hands items to a consumer through a condition variable.
  std::condition_variable ready;
  std::deque<int> items;
  bool done = false;
  long consumed = 0;
  // The consumer takes the same mutex; the wait predicate is checked before blocking and after
  // each wakeup, so a notification sent before it waits is not lost, and it drains every queued
  // item before looking at done.
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return !items.empty() || done; });
      while (!items.empty()) {
        consumed += items.front();
        items.pop_front();
      }
      if (done) return;
    }
  });
  for (int i = 1; i <= 100; ++i) {
    std::lock_guard<std::mutex> hold(mutex);
    items.push_back(i);
    ready.notify_one();
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    // done is set under the mutex so the consumer cannot test the predicate between the store and
    // its wait and then miss the notification.
    done = true;
  }
  ready.notify_one();
  consumer.join();
  // 1 + 2 + ... + 100 = 5050.
  CHECK(consumed == 5050);

  // One call however many threads ask.
  std::once_flag once;
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  // call_once runs the inner callable for only one of the four threads; the others wait until it
  // has finished.
  for (int t = 0; t < 4; ++t) callers.emplace_back([&] { std::call_once(once, [&] { ++calls; }); });
  for (auto& c : callers) c.join();
  CHECK(calls == 1);
  CHECK(std::this_thread::get_id() != std::thread::id());
  return 0;
}

int futures() {
  auto on_thread = std::async(std::launch::async, [] { return std::this_thread::get_id(); });
  // launch::async runs the callable on a new thread, so the id it returns differs from this
  // thread's.
  CHECK(on_thread.get() != std::this_thread::get_id());
  auto deferred = std::async(std::launch::deferred, [](int v) { return v * 3; }, 14);
  // A deferred task runs only on get or wait, so wait_for reports deferred; get then runs it here:
  // 14 * 3 = 42.
  CHECK(deferred.wait_for(std::chrono::seconds(0)) == std::future_status::deferred);
  CHECK(deferred.get() == 42);

  std::promise<std::string> promise;
  std::future<std::string> answer = promise.get_future();
  std::thread setter([&promise] { promise.set_value("from a thread"); });
  // get blocks until the setter stores the value; the thread is joined afterwards because
  // destroying a joinable std::thread ends the program.
  CHECK(answer.get() == "from a thread");
  setter.join();

  std::packaged_task<int(int, int)> task([](int a, int b) { return a * b; });
  std::future<int> product = task.get_future();
  // The task is moved into the thread, which calls it with 6 and 7 and so makes product ready with
  // 42.
  std::thread runner(std::move(task), 6, 7);
  CHECK(product.get() == 42);
  runner.join();
  return 0;
}

int clocks() {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(milliseconds(5));
  const auto waited = duration_cast<microseconds>(steady_clock::now() - start);
  // sleep_for blocks for at least the given time as measured by a steady clock.
  CHECK(waited >= milliseconds(5));  // at least what was asked
  CHECK(duration_cast<seconds>(minutes(2) + seconds(30)).count() == 150);
  // 1.5 seconds held as a double converts to exactly 1500 milliseconds.
  CHECK(duration_cast<milliseconds>(duration<double>(1.5)).count() == 1500);
  // The C library's second count may lag the fine clock by a tick, never lead it.
  const std::time_t before = std::time(nullptr);
  const std::time_t system_now = system_clock::to_time_t(system_clock::now());
  // to_time_t truncates to whole seconds, so system_now lies between before and one second past a
  // later reading.
  CHECK(system_now >= before && system_now <= std::time(nullptr) + 1);
  CHECK(steady_clock::is_steady);
  return 0;
}

}  // namespace

extern "C" int run_area() {
  RUN(strings_and_streams());
  RUN(locales());
  RUN(containers_and_algorithms());
  RUN(callables_and_pointers());
  RUN(threads_and_synchronisation());
  RUN(futures());
  RUN(clocks());
  return 0;
}
