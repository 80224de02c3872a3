/*
 * Feeds the server's own metrics back into its storage. When a scrape is due, `tick` refreshes the
 * runtime metrics, renders the registry as exposition text, parses that text into labelled samples
 * and hands them to the append callback, which `spawn` binds to `store_samples`. Lines that do not
 * parse are dropped without failing the scrape. The scraper's state has no lock and belongs to the
 * one detached thread that ticks it.
 */
#include "kvoril_server/observe/self_scrape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "kvoril_server/context.h"
#include "kvoril_server/promwrite/ingest.h"
#include "kvoril_server/rest/exposition.h"
#include "kvoril_server/rest/runtime_metrics.h"

namespace kvoril_server::self_scrape {
namespace {

// The casts matter: `std::isspace` is undefined for negative values, which a plain `char` can hold
// for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads one sample value, or nothing when the word is not entirely a number: `12abc` is refused
// because parsing stops before its end. The sign is taken off first because `from_chars` does not
// accept a leading plus, as in `+Inf`.
std::optional<double> read_value(std::string_view word) {
  std::string_view body = word;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string lower = base::ascii_lower(body);
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (body.empty() || p != body.data() + body.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  // from_chars takes "inf" and "nan" spellings we have already handled; anything else it read is a
  // number.
  return negative ? -d : d;
}

// The search resumes behind the inserted text, so a replacement is not itself replaced again.
// `from` must not be empty, since an empty pattern matches at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::vector<Sample> samples_of(std::string_view text, std::int64_t ts_ms) {
  std::vector<Sample> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Without a further newline, `start` moves past the end and stops the loop, so a last line
    // with no newline is still read. Text ending in a newline yields one more empty line, which is
    // skipped.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::string_view series, rest;
    if (line.find('{') != std::string_view::npos) {
      // Searching from the right keeps a brace inside a label value from ending the series early:
      // `x{p="/a}b"} 3` still splits before ` 3`.
      std::size_t close = line.rfind('}');
      if (close == std::string_view::npos) continue;
      series = line.substr(0, close + 1);
      rest = line.substr(close + 1);
    } else {
      std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      series = line.substr(0, sp);
      rest = line.substr(sp + 1);
    }
    rest = trim(rest);
    // Only the first word after the series is used. A timestamp behind it is ignored, since all
    // samples of one scrape carry `ts_ms`.
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    auto value = read_value(word);
    if (!value) continue;
    std::size_t brace = series.find('{');
    std::string name(series.substr(0, brace));
    std::vector<std::pair<std::string, std::string>> labels = {{"name", name}};
    if (brace != std::string_view::npos) {
      std::string_view label_text = series.substr(brace + 1);
      while (!label_text.empty() && label_text.back() == '}') label_text.remove_suffix(1);
      std::vector<std::string_view> pieces;
      bool quoted = false;
      std::size_t from = 0;
      for (std::size_t i = 0; i < label_text.size(); ++i) {
        char c = label_text[i];
        if (c == '"' && (i == 0 || label_text[i - 1] != '\\')) quoted = !quoted;
        // A comma separates labels only outside quotes: `a="x,y",b="z"` gives the two pieces
        // `a="x,y"` and `b="z"`.
        if (c == ',' && !quoted) {
          pieces.push_back(label_text.substr(from, i - from));
          from = i + 1;
        }
      }
      // The last piece has no comma behind it. For `{}` or a trailing comma it is empty, has no
      // `=` and is dropped below.
      pieces.push_back(label_text.substr(from));
      for (auto piece : pieces) {
        piece = trim(piece);
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string lname(piece.substr(0, eq));
        std::string_view v = piece.substr(eq + 1);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        std::string lvalue = replace_all(replace_all(std::string(v), "\\\"", "\""), "\\\\", "\\");
        // Keeps incoming labels off the names used here: `__field__` would become `_field__`, and
        // `name`, which holds the family name, becomes `exported_name`.
        if (lname.starts_with("__")) {
          lname.erase(0, 1);
        } else if (lname == "name") {
          lname = "exported_name";
        }
        labels.emplace_back(std::move(lname), std::move(lvalue));
      }
    }
    labels.emplace_back("__field__", "value");
    // `unique` removes only neighbours, so the sort has to come first. It orders by name and then
    // value, so of `a="2",a="1"` the pair `a="1"` is kept.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 labels.end());
    out.push_back(Sample{std::move(labels), ts_ms, *value});
  }
  return out;
}

// Appends the samples in one call, as `user`; gives the error text on failure and nothing on
// success.
std::optional<std::string> store_samples(shared::Context& ctx, const std::vector<Sample>& samples,
                                         const std::string& user) {
  std::vector<promwrite::Row> rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) rows.push_back(promwrite::Row{s.labels, s.ts_ms, s.value});
  auto n = promwrite::append_rows(ctx, user, "default", std::move(rows));
  if (!n) return std::move(n.error());
  return std::nullopt;
}

Scraper::Scraper(Clock::time_point started, Append append, Log log)
    : last_(started), append_(std::move(append)), log_(std::move(log)) {}

bool Scraper::tick(shared::Context& ctx, Clock::time_point now, std::int64_t wall_ms) {
  bool on = false;
  std::uint64_t interval = 1;
  {
    auto config = ctx.config_lock().try_read();
    // A busy config lock skips this tick without touching `last_`, so the scrape stays due and is
    // tried again at the next one.
    if (!config) return false;
    on = (*config)->observability.self_scrape;
    interval = (*config)->observability.self_scrape_interval_secs;
  }
  if (!on) return false;
  if (interval == 0) interval = 1;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_).count();
  if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < interval) return false;
  // Set before the scrape, so a failing one is repeated after a full interval and not at every
  // tick.
  last_ = now;
  // Comes before rendering, so what it puts into the registry is part of this scrape.
  shared::collect_runtime_metrics(ctx);
  auto samples = samples_of(metrics::render(ctx.metrics()), wall_ms < 0 ? 0 : wall_ms);
  if (samples.empty()) return false;
  auto failure = append_(samples, ctx.superuser());
  if (!failure) return true;
  // One line a minute per distinct error, so a steady failure cannot flood the log.
  auto [it, fresh] = errors_.try_emplace(*failure, now, 0);
  // `errors_` keeps, per error text, the time of the last report and the failures held back since.
  // With a scrape every 10 s failing the same way, the first is logged, the next five are counted,
  // and the one at 60 s is logged with "5 more failed scrapes".
  if (fresh || now - it->second.first >= std::chrono::minutes(1)) {
    std::string line = "kvoril self-scrape: " + *failure;
    if (!fresh && it->second.second > 0)
      line +=
          " (" + std::to_string(it->second.second) + " more failed scrapes since the last report)";
    log_(line);
    it->second = {now, 0};
  } else {
    ++it->second.second;
  }
  return false;
}

void spawn(const std::shared_ptr<shared::Context>& ctx) {
  // Both lambdas copy the shared pointer, so the context lives as long as the thread, whose loop
  // has no exit.
  base::spawn("self-scrape", [ctx] {
    auto append = [ctx](const std::vector<Sample>& samples, const std::string& user) {
      return store_samples(*ctx, samples, user);
    };
    Scraper scraper(Scraper::Clock::now(), append, [](const std::string& line) {
      // The newline is joined on first so that the line goes out in a single write.
      std::string text = line + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
    });
    while (true) {
      // Waking every second, whatever the interval, lets a changed setting take effect without
      // restarting the thread.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      scraper.tick(*ctx, Scraper::Clock::now(), wall);
    }
  }).detach();
}

}  // namespace kvoril_server::self_scrape
