// The island-model genetic optimiser of the multi-agent planner. Five
// populations of candidate plans (one of 29, four of 5) evolve side by
// side; candidates are scored by decoding them into point paths on the
// agents' graphs, spread over worker threads; the best candidate of the
// main population is decoded into `paths`. The main population outlives
// the run and seeds the next one.
//
// A workspace runs one optimisation at a time (the dispatcher's cycle
// thread); a run starts its scoring threads once, hands them every
// parallel scoring pass, and joins them before it returns. The workers
// share the paths they search (one store per workspace) besides their own
// caches.
//
// Each generation steps the five islands, scores all their candidates in
// one pass (the main population's first) and then selects in each island;
// the threads are woken once per generation.
//
// Time limit: the run checks it after each generation and before each
// candidate it scores; candidates not scored by then rank last and the run
// ends, so it overruns its limit by at most the scoring of one candidate
// per thread and the decoding of the best plan.
//
// Usage:
//   mapf::GeneticWorkspace optimiser;
//   optimiser(agents, stepLimit, timeLimitSeconds);   // throws MapfError
//   if (optimiser.bestCost <= 1e8) use(optimiser.paths);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "mapf/agent.h"
#include "mapf/path_cache.h"
#include "mapf/point_graph.h"
#include "mapf/population.h"

namespace mapf {

// Added to a score for every conflict and every stop on a defect point; a
// best cost above it means there is no valid plan.
inline constexpr double kConflictCost = 1e8;
// Score of a candidate the time limit left unscored: worse than any plan.
inline constexpr double kUnscored = std::numeric_limits<double>::infinity();

class ScoringTeam;

// The largest power of two not above the number of processors this
// process may run on (1 when the system does not tell).
std::size_t default_worker_count();

class GeneticWorkspace {
 public:
  struct Options {
    // Scoring threads; 0 means default_worker_count(). A pass uses at most
    // as many as it has candidates.
    std::size_t workerCount = 0;
    // When set, every generator of a run is seeded from it (and the run's
    // number), so a run is reproducible and independent of workerCount,
    // as long as the generation cap or the stall rule ends it: a run that
    // the time limit ends stops after as many generations as the machine
    // managed, which differs from run to run and with the worker count.
    // When empty, generators take fresh entropy.
    std::optional<std::uint64_t> seed;
    // Generations after which a run stops at the latest.
    std::size_t generationCap = 3000;
    // A generation is scored on all workers when its last scoring pass
    // took at least this many seconds (the first pass of a run always is).
    // The run's threads are started once, so sharing a pass costs only
    // waking them: worth it from about half a millisecond of scoring.
    double parallelThreshold = 0.0005;
  };

  GeneticWorkspace();
  explicit GeneticWorkspace(const Options& options);

  // Runs the optimiser on the agents with `steps` genes per agent and a
  // time limit in seconds; the result is left in the fields below. Throws
  // "operator ()" without agents, with steps 0, with an agent without a
  // graph or a worker list of the wrong size; other checks throw their own
  // names.
  void operator()(const std::vector<Agent>& agents, std::size_t steps, double timeLimit);

  const Options& options() const { return options_; }

  // Results, in the order the planner logs and reads them.
  std::uint64_t threadsUsed = 0;  // threads of the last scoring pass
  std::uint64_t generations = 0;  // index of the last generation the run went on after
  std::uint64_t conflicts = 0;    // conflicts of the decoded best plan
  double bestCost = 0.0;          // score of the decoded best plan
  double elapsed = 0.0;           // seconds the run took
  double lastScoreTime = 0.0;     // the main population's last scoring time
  double longestScoreTime = 0.0;  // the run's longest scoring pass
  std::vector<Worker> workers;
  // The last scoring pass, which scores the main population and the other
  // four together: both hold its duration.
  double mainScoreTime = 0.0;
  double otherScoreTime = 0.0;
  Population saved;                // main population of the previous run
  std::vector<Path> paths;         // the best plan, one path per agent

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // Seeds a generator for one role of the current run.
  void prepare(Lcg& random, std::uint64_t stream) const;
  // The five populations of a run with their start genes and pools.
  void buildPopulations(const std::vector<Agent>& agents, std::size_t steps, ScoringTeam* team,
                        std::array<Population, 5>& pops, std::array<std::vector<double>, 5>& scores);
  // Scores every candidate of the five populations in one pass, the main
  // population's first; false when the deadline passed first (the
  // candidates left are scored kUnscored).
  bool scoreGeneration(const std::vector<Agent>& agents, const std::array<Population, 5>& pops,
                       std::array<std::vector<double>, 5>& scores, ScoringTeam* team, Deadline deadline);

  Options options_;
  double lastPass_ = 0.0;  // seconds of the run's last scoring pass
  std::uint64_t runSeed_ = 0;
  std::uint64_t runs_ = 0;
  // Paths the workers searched, shared by all of them (and by copies of
  // the workspace).
  std::shared_ptr<SharedPathStore> store_;
};

// One generation step: copies current into the first half of next with
// rare mutations (the first four individuals unchanged), breeds one
// offspring per individual into the second half, shifts the copied genes,
// empties the last candidate and swaps current and next.
void generation_step(Population& population);

// Selection: keeps P of the 2P candidates in current by their scores,
// best first; writes the smallest score to bestCost. Throws "shrink" when
// the score list does not match the candidates.
void shrink(Population& population, const std::vector<double>& scores, double& bestCost);

// Decodes candidate `candidate` of current into one path per agent and
// scores it; returns the number of conflicts and writes the score. Throws
// "fit_decode_core" for a bad index or an agent-count mismatch.
std::uint64_t fit_decode_core(const std::vector<Agent>& agents, const Population& population,
                              std::size_t candidate, Worker& worker, std::vector<Path>& paths,
                              double& score);

}  // namespace mapf
