// The genetic optimiser: the run with its five islands, the generation
// step with its shift pass, selection, and the scoring of candidates on
// the run's threads.
#include "mapf/genetic_workspace.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "geometry.h"
#include "mapf/agent_rules.h"
#include "mapf/error.h"
#include "scoring_team.h"

namespace mapf {

namespace {

using Clock = std::chrono::steady_clock;

// Numbers of the checks (reported as MapfError::place()).
constexpr int kShrinkCheck = 531;
constexpr int kDecodeCheck = 650;
constexpr int kSingleCheck = 761;
constexpr int kSubrangeCheck = 770;
constexpr int kThreadCoreCheck = 777;
constexpr int kRunCheck = 812;

// Islands: population 0 is the main one.
constexpr std::size_t kPopulations = 5;
constexpr std::array<std::size_t, kPopulations> kPopulationSizes{29, 5, 5, 5, 5};
// Candidates scored per generation: twice each population's size.
constexpr std::size_t generationCandidates() {
  std::size_t total = 0;
  for (std::size_t size : kPopulationSizes) total += 2 * size;
  return total;
}
constexpr std::size_t kGenerationCandidates = generationCandidates();
// Stop after this many generations without a better main population.
constexpr std::size_t kStallLimit = 300;
constexpr double kStartBest = 1e99;
// Migration: chance per generation; the first individuals of the main
// population that migrants never replace.
constexpr double kMigrationChance = 0.1;
constexpr std::size_t kMigrationKeep = 5;
// Warm start: reinit from kReinitFirst every kReinitStride; copy the saved
// individual u - 1 into u from kCopyFirst every kCopyStride up to kCopyLast.
constexpr std::size_t kReinitFirst = 2;
constexpr std::size_t kReinitStride = 3;
constexpr std::size_t kCopyFirst = 1;
constexpr std::size_t kCopyStride = 5;
constexpr std::size_t kCopyLast = 26;

// Generation step.
constexpr std::size_t kUnmutated = 4;
constexpr double kCopyMutation = 0.005;
constexpr double kOffspringMutation = 0.015;
constexpr double kHalf = 0.5;
constexpr double kCrossoverBias = 0.618;
constexpr std::uint64_t kMaxPointMutations = 7;

// Selection.
constexpr double kSelectBase = 0.95;
constexpr double kSelectSpread = 0.05;
constexpr std::size_t kSelectKeep = 5;

// Scoring.
constexpr std::uint64_t kWaitCycle = 50;
constexpr double kUnreachedPenalty = 100.0;
constexpr std::uint64_t kFreeWaits = 30;
constexpr double kDistanceScale = 10.0;
constexpr double kDistanceWeight = 100.0;
constexpr double kWaitWeight = 0.5;
constexpr double kBusyCost = 1e6;
constexpr double kStillInMutexCost = 1e4;
constexpr double kBusierCost = 20.0;
constexpr double kSwitchCost = 100.0;

// Seed streams of the generators of one run.
constexpr std::uint64_t kLocalStream = 0;
constexpr std::uint64_t kPopulationStream = 1;  // + population index
constexpr std::uint64_t kWarmStream = 6;
constexpr std::uint64_t kWorkerSalt = 0x3a7c9e15d2b4f681ULL;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isMove(Gene g, Gene n) { return g < n; }

// Moves each non-empty gene of the first P candidates: a repeated move
// becomes empty, a gene followed by an empty one moves a step later, and a
// gene after an empty one may move a step earlier.
void shiftGenes(Population& pop) {
  const Gene empty = pop.pointCount;
  const std::size_t s = pop.steps;
  const std::size_t size = pop.current.size();
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t a = 0; a < pop.agents; ++a) {
      if (!pop.isActive(a)) continue;
      Gene* g = pop.next[i].row(a);
      for (std::size_t k = 0; k < s; ++k) {
        if (g[k] == empty) continue;
        if (k + 1 < s && isMove(g[k], empty) && g[k + 1] == g[k]) {
          g[k + 1] = empty;
        } else if (k < 2 || g[k - 1] != empty) {
          if (k + 2 < s && g[k + 1] == empty) std::swap(g[k], g[k + 1]);
        } else if (k + 2 < s && g[k + 1] == empty) {
          if (pop.random.uniform() >= kHalf) {
            std::swap(g[k], g[k + 1]);
          } else {
            std::swap(g[k], g[k - 1]);
          }
        } else {
          std::swap(g[k], g[k - 1]);
        }
      }
    }
  }
}

// Decodes one agent's genes into its path and returns its own score term.
double decodeAgent(const Agent& agent, const Individual& individual, std::size_t a, Gene n,
                   Worker& worker, Path& path) {
  const PointGraph& graph = *agent.graph;
  bool reached = false;
  std::uint64_t waits = 0;
  std::uint64_t defects = 0;
  double length = 0.0;
  const Gene* genes = individual.row(a);
  for (std::size_t k = 0; k < individual.steps(); ++k) {
    const Gene g = genes[k];
    if (g < n) {
      const CachedPath& piece = orgn(worker, path.back(), g, &graph);
      length += piece.length;
      if (piece.path.size() > 1) path.insert(path.end(), piece.path.begin() + 1, piece.path.end());
      if (reached) break;
      if (g == agent.target || agent.target == agent.start) reached = true;
      if (g != agent.target && is_defect(graph, g)) ++defects;
    } else {
      const std::uint64_t w = (g - n) % kWaitCycle;
      path.insert(path.end(), w, path.back());
      waits += w;
    }
  }

  double waitTerm = static_cast<double>(waits);
  double distanceTerm = 0.0;
  if (agent.target < n && !reached) {
    length += kUnreachedPenalty;
    waitTerm = waits >= kFreeWaits ? static_cast<double>(waits - kFreeWaits) : 0.0;
    const double left = orgn(worker, path.back(), agent.target, &graph).length;
    const double whole = orgn(worker, agent.start, agent.target, &graph).length;
    distanceTerm = kDistanceScale * (left + 1.0) / (whole + 1.0);
  }

  const bool still = path.size() < 2 || path[0] == path[1];
  double busy = 0.0;
  if (agent.target >= graph.size()) {
    busy += (is_inpath(graph, agent.start) && still) ? 1.0 : 0.0;
    busy += is_inpath(graph, path.back()) ? 1.0 : 0.0;
    busy += is_fluent(graph, path.back()) ? 1.0 : 0.0;
  }
  return busy * kBusyCost + static_cast<double>(defects) * kConflictCost +
         ((still && is_fluent(graph, agent.start)) ? kStillInMutexCost : 0.0) + waitTerm * kWaitWeight +
         length + distanceTerm * kDistanceWeight;
}

// Walks the paths of agents i and j in lock step; true at the first
// conflict or swap.
bool pairConflicts(Worker& worker, const Agent& ai, const Agent& aj, const Path& pi, const Path& pj) {
  const std::size_t lastI = pi.size() - 1;
  const std::size_t lastJ = pj.size() - 1;
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t a0 = 0;
  std::size_t b0 = 0;
  while (true) {
    const std::size_t a1 = std::min(a + 1, lastI);
    const std::size_t b1 = std::min(b + 1, lastJ);
    if (a1 > 0) a0 = a1 - 1;
    if (b1 > 0) b0 = b1 - 1;
    if (conflict(worker, ai, aj, pi[a1], pj[b1]) || conflict(worker, aj, ai, pj[b1], pi[a1]) ||
        (conflict(worker, ai, aj, pi[a1], pj[b0]) && conflict(worker, aj, ai, pj[b1], pi[a0]))) {
      return true;
    }
    if (a1 == lastI && b1 == lastJ) return false;
    if (detail::beyond(*ai.graph, pi[0], pi[a1], ai.vision) || detail::beyond(*aj.graph, pj[0], pj[b1], aj.vision)) {
      return false;
    }
    a = a1;
    b = b1;
  }
}

// Where a scoring pass finds its candidates: every candidate of the five
// populations of a generation, the main population's first, so that a
// deadline that strikes during the pass leaves the small islands unscored
// rather than the main one.
struct GenerationPass {
  const std::array<Population, kPopulations>* pops;
  std::array<std::vector<double>, kPopulations>* scores;
  std::array<std::size_t, kPopulations + 1> first{};  // index of each population's first candidate

  GenerationPass(const std::array<Population, kPopulations>& p, std::array<std::vector<double>, kPopulations>& s)
      : pops(&p), scores(&s) {
    for (std::size_t k = 0; k < kPopulations; ++k) first[k + 1] = first[k] + s[k].size();
  }
  std::size_t candidates() const { return first[kPopulations]; }
  // The population of candidate c of the pass.
  std::size_t populationOf(std::size_t c) const {
    std::size_t k = 0;
    while (c >= first[k + 1]) ++k;
    return k;
  }
};

// Scores candidate c of the pass with the worker unless the deadline passed
// (then it is kUnscored); false when it was left unscored.
bool scoreCandidate(const std::vector<Agent>& agents, const GenerationPass& pass, std::size_t c, Worker& worker,
                    std::vector<Path>& paths, Clock::time_point deadline) {
  const std::size_t p = pass.populationOf(c);
  double& slot = (*pass.scores)[p][c - pass.first[p]];
  if (Clock::now() > deadline) {
    slot = kUnscored;
    return false;
  }
  double score = 0.0;
  fit_decode_core(agents, (*pass.pops)[p], c - pass.first[p], worker, paths, score);
  slot = score;
  return true;
}

// One thread's share of a parallel scoring pass: it takes candidates from
// `next` until none is left and scores them with its worker and its own
// paths; false when the deadline left some unscored.
bool fit_thread_subf(const std::vector<Agent>& agents, const GenerationPass& pass, std::atomic<std::size_t>& next,
                     Worker& worker, Clock::time_point deadline) {
  std::vector<Path> paths(agents.size());
  bool inTime = true;
  for (std::size_t c = next++; c < pass.candidates(); c = next++) {
    inTime = scoreCandidate(agents, pass, c, worker, paths, deadline) && inTime;
  }
  return inTime;
}

// A scoring pass on the calling thread with worker 0, leaving the last
// candidate's paths in `paths`.
bool fit_single_core(const std::vector<Agent>& agents, const GenerationPass& pass, std::vector<Path>& paths,
                     Worker& worker, Clock::time_point deadline) {
  bool inTime = true;
  for (std::size_t c = 0; c < pass.candidates(); ++c) {
    inTime = scoreCandidate(agents, pass, c, worker, paths, deadline) && inTime;
  }
  return inTime;
}

// A parallel scoring pass over `shares` workers on the team. Candidates are
// handed out one at a time, so a thread the system holds back delays only
// the candidate it has; which worker scores a candidate does not change its
// score.
bool fit_parallel(const std::vector<Agent>& agents, const GenerationPass& pass, std::vector<Worker>& workers,
                  std::size_t shares, ScoringTeam& team, Clock::time_point deadline) {
  if (shares > workers.size()) fail("fit_thread_subf", kSubrangeCheck);
  std::atomic<std::size_t> next{0};
  std::vector<char> inTime(shares, 1);
  team.run(shares, [&](std::size_t k) { inTime[k] = fit_thread_subf(agents, pass, next, workers[k], deadline); });
  return std::all_of(inTime.begin(), inTime.end(), [](char ok) { return ok != 0; });
}

// The time a run may take from its start; no limit for a limit that is not
// a number or beyond any run.
Clock::time_point deadlineAfter(Clock::time_point start, double limit) {
  if (!(limit < 1e9)) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(limit, 0.0)));
}

// Processors this process may run on; 0 when the system does not tell.
std::size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

std::size_t default_worker_count() {
  const std::size_t h = usableProcessors();
  std::size_t count = 1;
  while (count * 2 <= h) count *= 2;
  return count;
}

GeneticWorkspace::GeneticWorkspace() : GeneticWorkspace(Options{}) {}

GeneticWorkspace::GeneticWorkspace(const Options& options)
    : options_(options), store_(std::make_shared<SharedPathStore>()) {
  if (options_.workerCount == 0) options_.workerCount = default_worker_count();
  workers.resize(options_.workerCount);
  if (options_.seed) {
    for (std::size_t k = 0; k < workers.size(); ++k) workers[k].random.seed(mixSeed(*options_.seed ^ kWorkerSalt, k));
  }
}

void GeneticWorkspace::prepare(Lcg& random, std::uint64_t stream) const {
  if (options_.seed) {
    random.seed(mixSeed(runSeed_, stream));
  } else {
    random.reseed();
  }
}

bool GeneticWorkspace::scoreGeneration(const std::vector<Agent>& agents,
                                       const std::array<Population, kPopulations>& pops,
                                       std::array<std::vector<double>, kPopulations>& scores, ScoringTeam* team,
                                       Deadline deadline) {
  for (std::size_t p = 0; p < kPopulations; ++p) {
    if (scores[p].size() != pops[p].current.size()) fail("fit_thread_core", kThreadCoreCheck);
  }
  if (workers.size() != options_.workerCount) fail("fit_thread_core", kThreadCoreCheck);
  const GenerationPass pass(pops, scores);
  const Clock::time_point start = Clock::now();
  // No more threads than candidates.
  const std::size_t shares = std::min(workers.size(), pass.candidates());
  bool inTime;
  if (team && shares > 1 && lastPass_ >= options_.parallelThreshold) {
    inTime = fit_parallel(agents, pass, workers, shares, *team, deadline);
    threadsUsed = shares;
  } else {
    if (pass.candidates() == 0) fail("fit_single_core", kSingleCheck);
    inTime = fit_single_core(agents, pass, paths, workers[0], deadline);
    threadsUsed = 1;
  }
  lastPass_ = secondsSince(start);
  mainScoreTime = lastPass_;
  otherScoreTime = lastPass_;
  longestScoreTime = std::max(longestScoreTime, lastPass_);
  return inTime;
}

void GeneticWorkspace::buildPopulations(const std::vector<Agent>& agents, std::size_t steps, ScoringTeam* team,
                                        std::array<Population, kPopulations>& pops,
                                        std::array<std::vector<double>, kPopulations>& scores) {
  const std::size_t n = agents[0].graph->size();
  for (std::size_t p = 0; p < kPopulations; ++p) {
    pops[p] = Population(kPopulationSizes[p], steps, agents.size(), n);
    scores[p].assign(2 * kPopulationSizes[p], 0.0);
    prepare(pops[p].random, kPopulationStream + p);
  }
  // One search per agent serves all populations. Where no point is
  // removed it is also the search scoring makes first (start to target),
  // so the workers find it in their store.
  std::vector<Path> shortest(agents.size());
  auto search = [&](std::size_t a) {
    shortest[a] = shortest_path(agents[a], n);
    const PointGraph& graph = *agents[a].graph;
    const bool removed = std::any_of(graph.points.begin(), graph.points.end(), [](const apoint& p) { return p.remove; });
    if (!shortest[a].empty() && !removed) {
      store_->offer(graph, agents[a].start, agents[a].target, CachedPath{shortest[a], path_length(graph, shortest[a])});
    }
  };
  if (team) {
    team->run(agents.size(), search);
  } else {
    for (std::size_t a = 0; a < agents.size(); ++a) search(a);
  }
  const KeyPointPools pools = derive_keypoints(agents, n, shortest);
  for (Population& pop : pops) seed_population(agents, pools, pop);
}

void GeneticWorkspace::operator()(const std::vector<Agent>& agents, std::size_t steps, double timeLimit) {
  const bool graphs = std::all_of(agents.begin(), agents.end(), [](const Agent& a) { return a.graph != nullptr; });
  if (agents.empty() || steps == 0 || !graphs || workers.size() != options_.workerCount) {
    fail("operator ()", kRunCheck);
  }
  if (options_.seed) runSeed_ = mixSeed(*options_.seed, runs_);
  ++runs_;

  Lcg local;
  prepare(local, kLocalStream);
  const Clock::time_point started = Clock::now();
  const Deadline deadline = deadlineAfter(started, timeLimit);
  longestScoreTime = 0.0;
  // The first pass finds the caches cold and is the longest: it always
  // goes to every worker.
  lastPass_ = kUnscored;
  paths.resize(agents.size());
  for (Worker& worker : workers) worker.shared = store_.get();
  // The run's threads: no more than a generation has candidates.
  std::unique_ptr<ScoringTeam> team;
  if (workers.size() > 1) team = std::make_unique<ScoringTeam>(std::min(workers.size(), kGenerationCandidates) - 1);

  // Agents that share a graph's geometry and links share cached paths.
  std::set<PointGraph*> distinct;
  for (const Agent& agent : agents) distinct.insert(agent.graph.get());
  const std::vector<PointGraph*> layouts(distinct.begin(), distinct.end());
  auto refresh = [&](std::size_t k) { layouts[k]->refreshLayout(); };
  if (team) {
    team->run(layouts.size(), refresh);
  } else {
    for (std::size_t k = 0; k < layouts.size(); ++k) refresh(k);
  }

  std::array<Population, kPopulations> pops;
  std::array<std::vector<double>, kPopulations> scores;
  buildPopulations(agents, steps, team.get(), pops, scores);

  Population& main = pops[0];
  if (!saved.current.empty() && saved.steps == main.steps && saved.agents == main.agents) {
    const std::size_t limit = std::min(saved.current.size(), main.current.size());
    for (std::size_t u = kReinitFirst; u < limit; u += kReinitStride) reinit(main, u);
    for (std::size_t u = kCopyFirst; u < limit && u <= kCopyLast; u += kCopyStride) main[u] = saved[u - 1];
    prepare(main.random, kWarmStream);
  }

  double best = kStartBest;
  std::size_t stall = 0;
  const std::size_t cap = std::max<std::size_t>(options_.generationCap, 1);
  // Which agents are planned depends on the agents alone.
  detect(main, agents);
  const std::vector<bool> active = main.active;
  for (std::size_t g = 0;; ++g) {
    // The islands step and are selected one after another; their candidates
    // are scored together in one pass, so that the threads wake once per
    // generation and share its candidates evenly.
    for (std::size_t p = kPopulations; p-- > 0;) {
      pops[p].active = active;
      generation_step(pops[p]);
    }
    const bool inTime = scoreGeneration(agents, pops, scores, team.get(), deadline);
    for (std::size_t p = kPopulations; p-- > 0;) shrink(pops[p], scores[p], bestCost);
    const bool timeUp = !inTime || Clock::now() > deadline;
    if (timeUp || stall == kStallLimit || agents.size() < 2) break;

    if (local.uniform() < kMigrationChance) {
      for (std::size_t p = 1; p < kPopulations; ++p) {
        const Individual& migrant = pops[p].current[local.below(pops[p].current.size())];
        main.current[kMigrationKeep + local.below(main.current.size() - kMigrationKeep)] = migrant;
      }
    }
    if (bestCost < best) {
      best = bestCost;
      stall = 1;
    } else {
      ++stall;
    }
    generations = g;
    if (g + 1 >= cap) break;
  }

  double score = 0.0;
  conflicts = fit_decode_core(agents, main, 0, workers[0], paths, score);
  bestCost = score;
  saved = main;
  elapsed = secondsSince(started);
  lastScoreTime = mainScoreTime;
}

void generation_step(Population& pop) {
  const std::size_t size = pop.current.size();
  if (pop.next.size() != 2 * size) pop.next.assign(2 * size, Individual(pop.agents, pop.steps, pop.pointCount));

  for (std::size_t i = 0; i < size; ++i) {
    Individual& copy = pop.next[i];
    copy = pop.current[i];
    if (i >= kUnmutated) {
      for (std::size_t a = 0; a < pop.agents; ++a) {
        if (!pop.isActive(a)) continue;
        Gene* g = copy.row(a);
        for (std::size_t k = 0; k < pop.steps; ++k) {
          if (pop.random.uniform() < kCopyMutation) g[k] = pop.randomGene();
        }
      }
    }

    Individual& child = pop.next[size + i];
    const Individual& parentA = pop.current[i];
    const Individual& parentB = pop.current[pop.random.below(size)];
    if (pop.random.uniform() < kHalf) {
      for (std::size_t a = 0; a < pop.agents; ++a) {
        if (!pop.isActive(a)) continue;
        for (std::size_t k = 0; k < pop.steps; ++k) {
          child.at(a, k) = pop.random.uniform() < kOffspringMutation ? pop.randomGene() : parentA.at(a, k);
        }
      }
    } else if (pop.random.uniform() < kHalf) {
      for (std::size_t a = 0; a < pop.agents; ++a) {
        if (!pop.isActive(a)) continue;
        for (std::size_t k = 0; k < pop.steps; ++k) {
          child.at(a, k) = pop.random.uniform() < kCrossoverBias ? parentA.at(a, k) : parentB.at(a, k);
        }
      }
    } else {
      child = parentA;
      const std::uint64_t m = pop.random.below(kMaxPointMutations) + 1;
      for (std::uint64_t r = 0; r < m; ++r) {
        const std::size_t k = pop.random.below(pop.steps);
        const std::size_t a = pop.random.below(pop.agents);
        child.at(a, k) = pop.randomGene();
      }
    }
  }

  shiftGenes(pop);

  // The plan in which nobody moves is always among the candidates.
  Individual& last = pop.next[2 * size - 1];
  for (std::size_t a = 0; a < pop.agents; ++a) {
    if (!pop.isActive(a)) continue;
    std::fill(last.row(a), last.row(a) + pop.steps, static_cast<Gene>(pop.pointCount));
  }

  std::swap(pop.current, pop.next);
}

void shrink(Population& pop, const std::vector<double>& f, double& bestCost) {
  const std::size_t n = pop.current.size();
  if (f.size() != n || n == 0) fail("shrink", kShrinkCheck);
  const std::size_t keep = n / 2;

  std::vector<std::pair<double, std::size_t>> ranked(n);
  for (std::size_t i = 0; i < n; ++i) ranked[i] = {f[i], i};
  std::sort(ranked.begin(), ranked.end());
  bestCost = ranked[0].first;

  // The neighbours compared are those of the candidate order, not of the
  // ranking; the selection has always worked this way.
  std::vector<std::size_t> chosen;
  for (std::size_t k = n >= 2 ? n - 2 : 0; k >= 1; --k) {
    const double u1 = pop.random.uniform();
    if (static_cast<double>(k) <= static_cast<double>(n) * u1) {
      const double u2 = pop.random.uniform();
      if (f[k - 1] <= (kSelectBase + kSelectSpread * u2) * f[k + 1]) chosen.push_back(ranked[k].second);
    }
  }
  chosen.push_back(ranked[0].second);
  std::reverse(chosen.begin(), chosen.end());

  while (chosen.size() < keep) chosen.push_back(pop.random.below(n));
  while (chosen.size() > keep) {
    const std::size_t spare = std::min(kSelectKeep, chosen.size() - 1);
    chosen.erase(chosen.begin() + static_cast<std::ptrdiff_t>(spare + pop.random.below(chosen.size() - spare)));
  }

  std::vector<Individual> survivors;
  survivors.reserve(n);
  for (std::size_t c : chosen) survivors.push_back(pop.current[c]);
  // The old candidates stay behind as the next generation's buffer.
  std::swap(pop.next, pop.current);
  pop.current = std::move(survivors);
}

std::uint64_t fit_decode_core(const std::vector<Agent>& agents, const Population& pop, std::size_t candidate,
                              Worker& worker, std::vector<Path>& paths, double& score) {
  if (candidate >= pop.current.size() || agents.size() != pop.agents) fail("fit_decode_core", kDecodeCheck);
  const Individual& individual = pop.current[candidate];
  const Gene n = pop.pointCount;
  paths.resize(agents.size());
  score = 0.0;

  for (std::size_t a = 0; a < agents.size(); ++a) {
    const Agent& agent = agents[a];
    Path& path = paths[a];
    path.clear();
    if (!agent.graph || agent.start >= n) continue;
    path.push_back(agent.start);
    if (agent.ready) score += decodeAgent(agent, individual, a, n, worker, path);
  }

  std::uint64_t conflicts = 0;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const Path& pi = paths[i];
    if (pi.empty()) continue;
    const PointGraph& graph = *agents[i].graph;
    for (std::size_t p : pi) {
      if (is_busier(graph, p)) score += kBusierCost;
      if (is_switpt(graph, p)) score += kSwitchCost;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (paths[j].empty() || !sees(agents[i], agents[j])) continue;
      if (pairConflicts(worker, agents[i], agents[j], pi, paths[j])) ++conflicts;
    }
  }

  // Nobody who moves at all leaves the start in the first step: the same
  // as standing still, and worse than the plan with no moves.
  std::size_t idle = 0;
  std::set<std::size_t> firstSteps;
  for (const Path& path : paths) {
    if (path.size() < 2) {
      ++idle;
    } else {
      firstSteps.insert(path[0]);
      firstSteps.insert(path[1]);
    }
  }
  if (idle != agents.size() && firstSteps.size() + idle == agents.size()) ++conflicts;

  score += static_cast<double>(conflicts) * kConflictCost;
  return conflicts;
}

}  // namespace mapf
