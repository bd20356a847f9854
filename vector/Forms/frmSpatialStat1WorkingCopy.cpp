/*
 * Makes a working copy in the shapefile workspace at Directory. When the layer has no selection,
 * its whole dataset is copied under NewShapeName; otherwise only the selected features are
 * exported.
 */
#include "vector/Forms/frmSpatialStat1WorkingCopy.h"

#include "host/Failure.h"
#include "host/map/FeatureLayer.h"
#include "host/table/Workspace.h"
#include "shared/ErrorHandling.h"

KV_MODULE("Forms/frmSpatialStat1");

namespace kv {

namespace h = korvane::host;

h::FeatureClassPtr SaveSelectedFeatures(const h::LayerPtr& SourceLayer, const std::string& NewShapeName,
                                        const std::string& Directory) {
    h::FeatureClassPtr result;
    KV_PROCEDURE("SaveSelectedFeatures", TopLevel).run([&] {
        KV_LINE;
        // A layer that is not a feature layer, or that has no feature class, fails as an object
        // not set, and result stays empty.
        auto layer = std::dynamic_pointer_cast<h::FeatureLayer>(SourceLayer);
        if (!layer || !layer->featureClass())
            h::failObjectNotSet();
        const h::SelectionSet& selection = layer->selectionSet();
        h::FeatureClass& source = *layer->featureClass();
        KV_LINE;
        h::ShapefileWorkspace target = h::ShapefileWorkspace::open(Directory);
        if (selection.count() < 1) {
            KV_LINE;
            h::TablePtr copy = target.copyDataset(source, NewShapeName);
            KV_LINE;
            // copyDataset hands back a table, so the copy is cast, and a copy that is not a
            // feature class is reported as a failure.
            result = std::dynamic_pointer_cast<h::FeatureClass>(copy);
            if (!result) h::fail(h::err::HostGeneric, "Korvane", "The copy of " + source.name() + " is no feature class.");
        } else {
            KV_LINE;
            result = target.exportFeatures(source, selection, NewShapeName);
        }
    });
    return result;
}

}  // namespace kv
