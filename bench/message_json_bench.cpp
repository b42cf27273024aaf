// Messages as JSON, as the robots-status rebuild converts them several times
// per robot and pass: a robot's header, lock, container and goods region and
// one occupied area, each through the protobuf printer and the JSON parser
// (as before) and through the direct walk. Reports the time per message.
#include <benchmark/benchmark.h>

#include <string>

#include "robots_status.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"

namespace {

namespace pb = qlm::protocol;

// The two stamps need 64-bit integers, and the second lies 2,000,000 ns (2 ms) after the first.
pb::Message_Header header() {
  pb::Message_Header h;
  h.set_frame_id("AMR-07");
  h.set_data_nsec(1718000000123456789u);
  h.set_pub_nsec(1718000000125456789u);
  h.set_seq(482113);
  return h;
}

pb::Message_Lock lock() {
  pb::Message_Lock l;
  l.set_locked(true);
  l.set_nick_name("qlm-dispatcher@10.0.3.17");
  return l;
}

pb::Message_Container container() {
  pb::Message_Container c;
  c.set_container_name("bin-2");
  c.set_goods_id("TOTE-004711");
  c.set_has_goods(true);
  c.set_desc("rear shelf");
  return c;
}

// Four corners of a 1.20 by 0.82 rectangle, listed in order around its edge; the first corner is
// not repeated at the end.
pb::Message_MovePolygon goodsRegion() {
  pb::Message_MovePolygon region;
  region.set_name("pallet");
  const double corners[][2] = {{0.62, 0.41}, {0.62, -0.41}, {-0.58, -0.41}, {-0.58, 0.41}};
  for (const auto& c : corners) {
    auto* point = region.add_point();
    point->set_x(c[0]);
    point->set_y(c[1]);
  }
  return region;
}

pb::vyr::Message_AreaResourcesOccupiedStatus area() {
  pb::vyr::Message_AreaResourcesOccupiedStatus a;
  a.set_area_name("hall-1");
  a.add_blocks_occupied()->set_name("crossing-3");
  auto* avoid = a.mutable_avoidobs_area_occupied();
  avoid->set_x(12.5);
  avoid->set_y(-3.25);
  avoid->set_radius(-1);
  // The paths form a chain, LM10 to LM11, LM11 to LM12 and LM12 to LM13; only the first starts
  // partway, at 0.37.
  for (int i = 0; i < 3; ++i) {
    auto* path = a.add_path_occupied();
    path->set_source_id("LM" + std::to_string(10 + i));
    path->set_end_id("LM" + std::to_string(11 + i));
    path->set_start_percentage(i == 0 ? 0.37 : 0.0);
    path->set_end_percentage(1.0);
  }
  return a;
}

// The message is built once, before the loop, so the time covers the conversion and the release of
// its result. DoNotOptimize keeps the compiler from dropping a result that nothing reads.
template <class Make>
void printed(benchmark::State& state, Make make) {
  const auto message = make();
  for (auto _ : state) benchmark::DoNotOptimize(vyr::printedMessageJson(message));
  // One iteration converts one message, so the items per second are messages per second.
  state.SetItemsProcessed(state.iterations());
}

// Same loop as printed(), so for the same builder the two times differ only by the conversion
// route.
template <class Make>
void direct(benchmark::State& state, Make make) {
  const auto message = make();
  for (auto _ : state) benchmark::DoNotOptimize(vyr::messageToJson(message));
  state.SetItemsProcessed(state.iterations());
}

// The second argument is just the label in the reported name, as in printed/header; the third is
// the builder passed as `make`.
BENCHMARK_CAPTURE(printed, header, header);
BENCHMARK_CAPTURE(direct, header, header);
BENCHMARK_CAPTURE(printed, lock, lock);
BENCHMARK_CAPTURE(direct, lock, lock);
BENCHMARK_CAPTURE(printed, container, container);
BENCHMARK_CAPTURE(direct, container, container);
BENCHMARK_CAPTURE(printed, goods_region, goodsRegion);
BENCHMARK_CAPTURE(direct, goods_region, goodsRegion);
BENCHMARK_CAPTURE(printed, area, area);
BENCHMARK_CAPTURE(direct, area, area);

}  // namespace

BENCHMARK_MAIN();
