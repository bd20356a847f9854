/*
 * A test fixture that gives each test an empty folder of its own under the system temporary
 * folder, builds small polygon shapefiles in it through the host's shapefile workspace, and puts a
 * feature class on the application's focus map as the selected layer. The folder is named by
 * process id and a counter, made in the constructor and removed in the destructor.
 */
#pragma once
// Small shapefiles in a fresh folder, and a map to put them on.
#include <filesystem>

#include "host/Application.h"
#include "host/map/FeatureLayer.h"
#include "host/table/Workspace.h"
#include "TestUi.h"

struct DataFixture : TestUi {
    std::filesystem::path dir;
    DataFixture() {
        // The process id keeps names apart between test programs running at once, and the counter
        // keeps them apart between fixtures of one process; a leftover folder with the same name
        // is removed first.
        dir = std::filesystem::temp_directory_path() /
              ("kv-utils-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~DataFixture() {
        std::error_code ec;
        // Owner permissions are added back to everything below first, so files or folders a test
        // made read-only do not stop remove_all; errors are ignored.
        for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
            std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir, ec);
    }
    static int& counter() {
        static int c = 0;
        return c;
    }
    korvane::host::ShapefileWorkspace workspace() const { return korvane::host::ShapefileWorkspace::open(dir.string()); }
    korvane::host::MapPtr map() const { return korvane::host::Application::instance().document()->focusMap(); }

    // Polygons (each a list of rings) with a CLASS text field and an AREA double.
    korvane::host::FeatureLayerPtr polygons(const std::string& name,
                                            const std::vector<std::vector<std::vector<korvane::host::Point>>>& shapes,
                                            const std::vector<std::string>& classes) {
        namespace h = korvane::host;
        // Each shape needs a class at the same index: `classes` must hold at least as many entries
        // as `shapes`. Every feature gets WEIGHT 1.0.
        auto fc = workspace().createFeatureClass(
            name, {{"WEIGHT", h::FieldDouble, 0, 12, 3}, {"CLASS", h::FieldString, 16, 0, 0}}, h::ShapeType::Polygon);
        for (size_t i = 0; i < shapes.size(); ++i) {
            auto f = fc->createFeature();
            f->setShape(h::Geometry::polygon(shapes[i]));
            f->setValue("CLASS", classes[i]);
            f->setValue("WEIGHT", 1.0);
            f->store();
        }
        // Flushed before the layer is made.
        fc->flush();
        return std::make_shared<h::FeatureLayer>(fc);
    }

    // The feature class as the selected layer on top of the map, in metres.
    korvane::host::FeatureLayerPtr selectedOnMap(const korvane::host::FeatureClassPtr& fc) const {
        auto l = std::make_shared<korvane::host::FeatureLayer>(fc);
        map()->addLayer(l);
        map()->setMapUnits(9);
        korvane::host::Application::instance().document()->setSelectedLayer(l);
        return l;
    }

    // A closed ring of five points: square(0, 0, 2) gives (0,0), (0,2), (2,2), (2,0), (0,0).
    static std::vector<korvane::host::Point> square(double x, double y, double side) {
        return {{x, y}, {x, y + side}, {x + side, y + side}, {x + side, y}, {x, y}};
    }
};
