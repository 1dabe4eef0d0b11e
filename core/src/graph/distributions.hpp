// Builders that declare one scalar parameter with a prior of a fixed family: the
// parameter, the node carrying its value on its own scale, and one log-density term.
#pragma once

#include <string>

#include "graph/graph.hpp"

namespace vornak::distributions {

struct Normal {
    // Identity-transformed parameter with a normal density on its raw value; returns the raw node.
    static NodeId prior_with_nodes(Graph& graph, std::string name, NodeId mu, NodeId sigma);
};

struct StudentT {
    // Identity-transformed parameter with literal nu, mu, sigma; returns the raw node.
    static NodeId prior(Graph& graph, std::string name, double nu, double mu, double sigma);
};

struct Uniform {
    // Interval-transformed parameter whose term is the map's log-Jacobian (without the
    // constant log width); returns the interval value node.
    static NodeId prior(Graph& graph, std::string name, double lower, double upper);
};

struct Exponential {
    // Log-scale parameter: a gamma density of shape 1 on e^z; returns the e^z node.
    static NodeId prior_with_node_rate(Graph& graph, std::string name, NodeId rate);
};

struct LogNormal {
    // Log-scale parameter: the normal density of z, whose Jacobian cancels the 1/x of
    // the log-normal density; returns the e^z node.
    static NodeId prior_with_nodes(Graph& graph, std::string name, NodeId mu, NodeId sigma);
};

struct Gamma {
    // Log-scale parameter with literal shape and rate; returns the e^z node.
    static NodeId prior(Graph& graph, std::string name, double alpha, double beta);
};

}  // namespace vornak::distributions
