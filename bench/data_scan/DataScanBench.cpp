// Reading every polygon of a 1,000,000-feature shapefile: area and
// perimeter of each shape through a search cursor, the same with a where
// clause on the class field, and a plain OGR loop for comparison.
#include <benchmark/benchmark.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/table/Workspace.h"

using namespace korvane::host;
namespace stdfs = std::filesystem;

namespace {

constexpr int kSide = 1000;  // kSide x kSide squares
constexpr double kCell = 10.0;

std::string cacheFolder() { return KORVANE_BENCH_CACHE; }
std::string gridPath() { return cacheFolder() + "/grid.shp"; }

// The grid: squares of 10 x 10 in rows, Class 1..10 spread evenly, written
// once; a marker file tells a finished grid from an interrupted one.
void ensureGrid() {
    // Marker path; it exists only once a full grid has been written.
    std::string marker = cacheFolder() + "/grid.complete";
    if (stdfs::exists(marker)) return;
    stdfs::create_directories(cacheFolder());
    auto ws = ShapefileWorkspace::open(cacheFolder());
    if (ws.exists("grid")) ws.deleteDataset("grid");
    // Class is a small integer holding 1..10; Label is a string of up to 8 characters.
    auto fc = ws.createFeatureClass("grid", {{"Class", FieldSmallInteger, 0, 2, 0}, {"Label", FieldString, 8, 0, 0}},
                                    ShapeType::Polygon);
    InsertCursor ins = fc->insert(true);
    RowPtr r = ins.createRowBuffer();
    for (int row = 0; row < kSide; ++row) {
        for (int col = 0; col < kSide; ++col) {
            double x = col * kCell, y = row * kCell;
            // Along a row the class steps by 3 modulo 10, so every 10 columns contain each class
            // once; row 1, col 2 gives 13 % 10 + 1 = 4.
            int cls = (row * 7 + col * 3) % 10 + 1;
            r->setValue(int32_t{2}, cls);
            // For example, class 4 gives the label "c4".
            r->setValue(int32_t{3}, std::string("c") + std::to_string(cls));
            r->setShape(Geometry::polygon({{{x, y}, {x, y + kCell}, {x + kCell, y + kCell}, {x + kCell, y}}}));
            ins.insertRow(*r);
        }
    }
    ins.flush();
    std::ofstream(marker) << "ok\n";
}

void scan(benchmark::State& state, const char* where) {
    ensureGrid();
    auto fc = FeatureClass::open(gridPath());
    // Built even when where is null, but it is only passed to search when a clause exists.
    QueryFilter filter(where ? where : "");
    for (auto _ : state) {
        Cursor c = fc->search(where ? &filter : nullptr, true);
        double area = 0, perimeter = 0;
        int64_t n = 0;
        // next returns null once the cursor is exhausted.
        while (RowPtr f = c.next()) {
            area += f->shape().area();
            perimeter += f->shape().length();
            ++n;
        }
        benchmark::DoNotOptimize(area);
        benchmark::DoNotOptimize(perimeter);
        state.counters["features"] = static_cast<double>(n);
    }
    // Always counts all 1,000,000 features, even for the where run; the "features" counter shows
    // how many were actually read (100,000 for Class = 3).
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide);
}

void BM_SearchCursorAll(benchmark::State& state) { scan(state, nullptr); }
void BM_SearchCursorWhere(benchmark::State& state) { scan(state, "Class = 3"); }

// Perimeter is the sum of every ring's length, including any interior rings.
double ringsLength(const OGRPolygon& p) {
    double s = 0;
    for (const OGRLinearRing* ring : p) s += ring->get_Length();
    return s;
}

void ogrLoop(benchmark::State& state, const char* attributeFilter) {
    ensureGrid();
    GDALAllRegister();
    // Opened read-only; a failed open skips the benchmark without running it.
    auto* ds = static_cast<GDALDataset*>(GDALOpenEx(gridPath().c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    if (!ds) {
        state.SkipWithError("cannot open the grid");
        return;
    }
    OGRLayer* layer = ds->GetLayer(0);
    // Set once; ResetReading restarts the filtered read on each iteration.
    if (attributeFilter) layer->SetAttributeFilter(attributeFilter);
    for (auto _ : state) {
        layer->ResetReading();
        double area = 0, perimeter = 0;
        int64_t n = 0;
        while (OGRFeature* f = layer->GetNextFeature()) {
            const OGRGeometry* g = f->GetGeometryRef();
            // wkbFlatten drops Z/M flags. Multipolygons are summed part by part; null or other
            // geometries are still counted in n but add nothing.
            if (g && wkbFlatten(g->getGeometryType()) == wkbPolygon) {
                const OGRPolygon* p = g->toPolygon();
                area += p->get_Area();
                perimeter += ringsLength(*p);
            } else if (g && wkbFlatten(g->getGeometryType()) == wkbMultiPolygon) {
                for (const OGRPolygon* p : *g->toMultiPolygon()) {
                    area += p->get_Area();
                    perimeter += ringsLength(*p);
                }
            }
            OGRFeature::DestroyFeature(f);
            ++n;
        }
        benchmark::DoNotOptimize(area);
        benchmark::DoNotOptimize(perimeter);
        state.counters["features"] = static_cast<double>(n);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide);
    // Closed only after all iterations, so the open cost is outside the timing.
    GDALClose(ds);
}

void BM_PlainOgrLoop(benchmark::State& state) { ogrLoop(state, nullptr); }
void BM_PlainOgrLoopAttributeFilter(benchmark::State& state) { ogrLoop(state, "Class = 3"); }

}  // namespace

// Three fixed iterations for each variant, with times reported in milliseconds.
BENCHMARK(BM_SearchCursorAll)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SearchCursorWhere)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainOgrLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainOgrLoopAttributeFilter)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
