#include <histedit.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "kvorilsh/history.h"
#include "kvorilsh/shell.h"

namespace kvorilsh {
namespace {

volatile sig_atomic_t g_interrupted = 0;
std::string g_prompt;

void on_sigint(int) { g_interrupted = 1; }
char* prompt_fn(EditLine*) { return g_prompt.data(); }

// The sequences terminals send for Home, End, Delete and Ctrl-Left/Right (xterm, its keypad
// mode, the VT220 forms tmux and screen send, rxvt), which libedit's emacs map leaves unbound, so
// their last byte would be typed as text.
void bind_editing_keys(EditLine* el) {
  struct Binding {
    const char* keys;
    const char* command;
  };
  static constexpr Binding kBindings[] = {
      {"\033[H", "ed-move-to-beg"},     {"\033OH", "ed-move-to-beg"},     {"\033[1~", "ed-move-to-beg"},
      {"\033[7~", "ed-move-to-beg"},    {"\033[F", "ed-move-to-end"},     {"\033OF", "ed-move-to-end"},
      {"\033[4~", "ed-move-to-end"},    {"\033[8~", "ed-move-to-end"},    {"\033[3~", "ed-delete-next-char"},
      {"\033[1;5D", "ed-prev-word"},    {"\033[5D", "ed-prev-word"},      {"\033Od", "ed-prev-word"},
      {"\033[1;3D", "ed-prev-word"},    {"\033[1;5C", "em-next-word"},    {"\033[5C", "em-next-word"},
      {"\033Oc", "em-next-word"},       {"\033[1;3C", "em-next-word"},
  };
  for (const auto& b : kBindings) el_set(el, EL_BIND, b.keys, b.command, static_cast<const char*>(nullptr));
}

}  // namespace

void line_loop(Shell& shell) {
  EditLine* el = el_init("kvorilsh", stdin, stdout, stderr);
  if (el == nullptr) {
    std::fprintf(stderr, "kvorilsh: line editor unavailable (%s); using basic input\n", std::strerror(errno));
    shell.repl_piped();
    return;
  }
  ::History* eh = history_init();
  HistEvent ev;
  history(eh, &ev, H_SETSIZE, int(kHistoryMax));
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_HIST, history, eh);
  el_set(el, EL_PROMPT, prompt_fn);
  bind_editing_keys(el);

  const char* home = std::getenv("HOME");
  std::optional<std::string> path;
  if (home) path = std::string(home).empty() ? std::string(".kvoril_history") : std::string(home) + "/.kvoril_history";
  kvorilsh::History hist;
  if (path) hist.load(*path);
  for (const std::string& e : hist.entries()) history(eh, &ev, H_ENTER, e.c_str());

  // Ctrl-C interrupts the read instead of ending the process.
  struct sigaction sa {}, old {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, &old);

  std::string pending;
  while (true) {
    g_prompt = pending.empty() ? "kvoril:" + shell.backend.current() + "> " : std::string("   ...> ");
    g_interrupted = 0;
    int count = 0;
    const char* raw = el_gets(el, &count);
    if (g_interrupted) {
      // The typed line and any unfinished statement are discarded.
      el_reset(el);
      std::fputs("\n", stdout);
      std::fflush(stdout);
      pending.clear();
      continue;
    }
    if (raw == nullptr || count <= 0) {
      if (count < 0 && errno != 0 && errno != EINTR) std::fprintf(stderr, "read error: %s\n", std::strerror(errno));
      break;
    }
    std::string line(raw, std::size_t(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Lines carrying a password or a secret setting stay out of the history.
    if (!carries_secret(pending + line)) {
      if (hist.add(line)) history(eh, &ev, H_ENTER, line.c_str());
    }
    if (pending.empty()) {
      Meta m = shell.handle_meta(base::trim_unicode_whitespace(line));
      if (m == Meta::Handled) continue;
      if (m == Meta::Quit) break;
    }
    pending += line;
    pending += '\n';
    shell.drain_statements(pending);
  }
  sigaction(SIGINT, &old, nullptr);
  if (path && hist.changed()) hist.save(*path);
  history_end(eh);
  el_end(el);
}

}  // namespace kvorilsh
