/*
 * Grows an explanation tree one child or context line at a time and renders it depth first as
 * JSON.
 */
#include "wendrix/query/explanation.h"

#include "base/json.h"

namespace wendrix::query {

namespace {

// Calls itself for the children, so the nesting of the output follows the tree.
void write_node(base::json::Writer& w, const Explanation& node) {
  w.begin_object();
  w.key("value");
  w.number(node.value());
  w.member("description", node.description());
  // Tests that the list exists, not that it has items: a created but empty list prints as [].
  if (const auto& details = node.details()) {
    w.key("details");
    w.begin_array();
    for (const Explanation& child : *details) write_node(w, child);
    w.end_array();
  }
  if (const auto& context = node.context()) {
    w.key("context");
    w.begin_array();
    for (const std::string& line : *context) w.string(line);
    w.end_array();
  }
  w.end_object();
}

}  // namespace

void Explanation::add_detail(Explanation child) {
  // The list comes into being with its first child, which keeps the key out of a leaf's JSON.
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

std::string Explanation::to_pretty_json() const {
  base::json::Writer w(base::json::Writer::Style::kPretty);
  write_node(w, *this);
  return w.take();
}

}  // namespace wendrix::query
