#include "duckdb-shell/large_stack.h"

#include <pthread.h>

namespace sorbel::shell {
namespace {

struct StackJob {
  const std::function<int()>* work;
  int result = 0;
};

void* run_stack_job(void* arg) {
  auto* job = static_cast<StackJob*>(arg);
  job->result = (*job->work)();
  return nullptr;
}

}  // namespace

int run_with_stack(std::size_t stack_bytes, const std::function<int()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return work();
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return work();
  }
  // DuckDB's worker threads evaluate the same expressions over larger inputs. They are made
  // later with default attributes, so the default gets the same reservation first; it goes
  // back to what it was when not even this one thread can be made.
  pthread_attr_t previous;
  bool have_previous = pthread_getattr_default_np(&previous) == 0;
  pthread_setattr_default_np(&attr);
  StackJob job{&work};
  pthread_t thread;
  bool started = pthread_create(&thread, &attr, run_stack_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started && have_previous) pthread_setattr_default_np(&previous);
  if (have_previous) pthread_attr_destroy(&previous);
  if (!started) return work();
  pthread_join(thread, nullptr);
  return job.result;
}

}  // namespace sorbel::shell
