#pragma once
// The answers a member gives to the searches another member fans out: full-text hits, vector
// candidates, one shard of a sorted search or aggregation, and one row's score explanation.

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::dispatch {

internode::Response serve_vector_search(node::Node& node,
                                        const internode::Request::VectorSearch& r);
internode::Response serve_search(node::Node& node, const internode::Request::Search& r);
internode::Response serve_search_agg(node::Node& node, const internode::Request::SearchAgg& r);
internode::Response serve_search_sorted(node::Node& node,
                                        const internode::Request::SearchSorted& r);
internode::Response serve_search_explain(node::Node& node,
                                         const internode::Request::SearchExplain& r);

}  // namespace kvoril_cluster::dispatch
