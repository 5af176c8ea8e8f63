// PLT binding on real objects: lazy (slots biased, bound on the first call
// through the trampoline) and immediate, register arguments kept by the
// trampoline, unresolved entries, and many threads racing through one entry.
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_harness.h"

using namespace linktest;

namespace {

// lt_main and lt_dep, relocated from lt_main.
Obj_Entry* load_main(bool bind_now, Obj_Entry** dep_out = nullptr) {
  Obj_Entry* main = map_object("liblt_main.so");
  Obj_Entry* dep = map_object("liblt_dep.so");
  if (main == nullptr || dep == nullptr) return nullptr;
  // Both objects are appended to the loader's list before relocation, so that symbol lookup can
  // find them.
  link_object(main);
  link_object(dep);
  // main's graph holds itself and dep, so references from main resolve into dep. dep's graph holds
  // only itself.
  record_graph(main, {main, dep});
  record_graph(dep, {dep});
  // Only main is relocated. With bind_now false its PLT slots are left for the trampoline to bind.
  if (_rtld_relocate_objects(main, bind_now) != 0) return nullptr;
  if (dep_out != nullptr) *dep_out = dep;
  return main;
}

// Narrows a pointer to the 32-bit width of a GOT word for comparison. The test objects are 32-bit
// ELF.
Elf32_Addr addr32(const void* p) { return static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

TEST(LazyBinding, SlotsAreBiasedThenBoundOnFirstCall) {
  start_loader();
  Obj_Entry* dep = nullptr;
  Obj_Entry* main = load_main(false, &dep);
  ASSERT_NE(main, nullptr) << error_text();

  // Lazy setup puts the trampoline in GOT word 1 and the object record in word 2, which is how the
  // trampoline learns which object is calling.
  EXPECT_EQ(main->pltgot[1], addr32(reinterpret_cast<void*>(&_rtld_bind_start)));
  EXPECT_EQ(main->pltgot[2], addr32(main));

  struct Case {
    const char* symbol;
    const char* caller;
    const void* target;
    int result;
  } cases[] = {
      {"brisco_probe_strong", "lt_call_strong", reinterpret_cast<void*>(&brisco_probe_strong), 1},
      {"lt_dep_value", "lt_call_dep", address_of(dep, "lt_dep_value"), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    Elf32_Addr* slot = plt_slot(main, c.symbol);
    ASSERT_NE(slot, nullptr);
    // Biased: the slot leads back into the object's own PLT code.
    EXPECT_NE(*slot, addr32(c.target));
    // Before the first call, the slot's address lies inside main itself.
    EXPECT_EQ(_rtld_obj_from_addr(reinterpret_cast<void*>(*slot)), main);
    // The first call goes through the trampoline, which writes the resolved target into the slot.
    EXPECT_EQ(function_of<int (*)()>(main, c.caller)(), c.result);
    EXPECT_EQ(*slot, addr32(c.target));
    EXPECT_EQ(function_of<int (*)()>(main, c.caller)(), c.result);  // straight to the target
  }
}

TEST(ImmediateBinding, SlotsHoldTheirTargetsAtOnce) {
  start_loader();
  Obj_Entry* dep = nullptr;
  Obj_Entry* main = load_main(true, &dep);
  ASSERT_NE(main, nullptr) << error_text();
  EXPECT_EQ(*plt_slot(main, "brisco_probe_strong"), addr32(reinterpret_cast<void*>(&brisco_probe_strong)));
  EXPECT_EQ(*plt_slot(main, "lt_dep_value"), addr32(address_of(dep, "lt_dep_value")));
  EXPECT_EQ(*plt_slot(main, "brisco_probe_regparm"),
            addr32(reinterpret_cast<void*>(&brisco_probe_regparm)));
}

TEST(LazyBinding, TrampolineKeepsRegisterArguments) {
  start_loader();
  Obj_Entry* main = load_main(false);
  ASSERT_NE(main, nullptr) << error_text();
  // regparm(3): the arguments travel in eax, edx and ecx through the trampoline.
  auto call = function_of<int (*)(int, int, int)>(main, "lt_call_regparm");
  // The probe computes a * 100 + b * 10 + c, so 1, 2, 3 gives 123. Any argument register changed
  // by the trampoline would produce a different number.
  EXPECT_EQ(call(1, 2, 3), 123);
  EXPECT_EQ(call(4, 5, 6), 456);
}

TEST(ImmediateBinding, UnresolvedEntryFailsAfterBindingTheOthers) {
  start_loader();
  Obj_Entry* obj = map_object("liblt_undef.so");
  ASSERT_NE(obj, nullptr);
  link_object(obj);
  record_graph(obj, {obj});
  StdoutCapture out;
  EXPECT_EQ(_rtld_relocate_objects(obj, true), -1);
  const std::string log = out.text();

  // Scans the symbol table from 1, skipping the null symbol 0, to find lt_nowhere's index for the
  // expected message.
  long index = 0;
  for (uint32_t i = 1; i < obj->nchains; ++i)
    if (strcmp(obj->strtab + obj->symtab[i].st_name, "lt_nowhere") == 0) index = i;
  ASSERT_NE(index, 0);
  EXPECT_EQ(error_text(), "undefined symbol PLT  #" + std::to_string(index) + " lt_nowhere in " +
                              obj->path);
  EXPECT_NE(log.find("plt object relocation failure"), std::string::npos) << log;
  // Although relocation returned -1, the resolvable PLT entry was still bound to its target.
  EXPECT_EQ(*plt_slot(obj, "brisco_probe_strong"),
            addr32(reinterpret_cast<void*>(&brisco_probe_strong)));
}

TEST(LazyBindingDeathTest, FailedBindEndsTheProgramInsteadOfJumpingToZero) {
  start_loader();
  Obj_Entry* obj = map_object("liblt_undef.so");
  ASSERT_NE(obj, nullptr);
  link_object(obj);
  record_graph(obj, {obj});
  // A lazy relocation succeeds even with an unresolvable entry, because nothing is looked up until
  // the first call.
  ASSERT_EQ(_rtld_relocate_objects(obj, false), 0) << error_text();  // lazily: nothing resolved yet
  auto call_strong = function_of<int (*)()>(obj, "lt_call_strong_too");
  EXPECT_EQ(call_strong(), 1);
  auto call_nowhere = function_of<int (*)()>(obj, "lt_call_nowhere");
  EXPECT_DEATH(call_nowhere(), "lazy binding of PLT entry [0-9]+ in .*liblt_undef.so failed: "
                               "undefined symbol PLT  #[0-9]+ lt_nowhere");
}

TEST(LazyBinding, ManyThreadsCallingOneUnboundEntryAllReachTheTarget) {
  start_loader();
  Obj_Entry* main = load_main(false);
  ASSERT_NE(main, nullptr) << error_text();
  Elf32_Addr* slot = plt_slot(main, "brisco_probe_counted");
  ASSERT_NE(slot, nullptr);
  // The biased value is saved so that each round can reset the slot to its unbound state.
  const Elf32_Addr biased = *slot;
  auto call = function_of<int (*)()>(main, "lt_call_counted");

  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    // Resetting the slot makes every thread in the round enter the trampoline for the same unbound
    // entry.
    __atomic_store_n(slot, biased, __ATOMIC_SEQ_CST);  // unbound again for this round
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    // Each thread announces itself and then spins on go. The main thread releases them only once
    // all twelve are waiting, so their first calls overlap as much as possible.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        if (call() == 7) right.fetch_add(1);
      });
    while (ready.load() != kThreads) {
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(right.load(), kThreads) << "round " << round;
    // After the race, the slot holds the real target and not some partial or biased value.
    ASSERT_EQ(*slot, addr32(reinterpret_cast<void*>(&brisco_probe_counted))) << "round " << round;
  }
  // Every call reached the probe: 12 threads times 40 rounds gives 480.
  EXPECT_EQ(brisco_probe_calls, kThreads * kRounds);
}
