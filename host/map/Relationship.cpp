/*
 * Joins a table to a feature class in memory, one to one. open checks the two classes and their
 * key fields, then reads the destination once into a row store and a hash index keyed by a
 * normalized key text, which related looks up. A feature layer accepts such a join only when it
 * starts at the layer's own class. joinedFields lays out the output fields, and exportJoinedLayer
 * writes each feature with its joined values under a temporary name, then commits it to its own
 * name.
 */
#include "host/map/Relationship.h"

#include <algorithm>
#include <fmt/format.h>

#include "host/Failure.h"
#include "host/map/FeatureLayer.h"
#include "host/table/SelectionSet.h"
#include "host/table/Workspace.h"

namespace korvane::host {

namespace {
constexpr const char* kSource = "MemoryRelationshipClass";

bool isTextField(const FieldDef& f) { return f.type == FieldString; }
}  // namespace

// The prefix keeps kinds apart, so the text "3" never meets the number 3. Numbers are formatted by
// value, so an integer 3 and a real 3.0 both give "n3".
std::optional<std::string> MemoryRelationshipClass::keyOf(const Value& v) {
    if (isNull(v)) return std::nullopt;
    if (isNumber(v)) {
        double d = toDouble(v);
        if (d == 0) d = 0;   // -0 meets 0
        return fmt::format("n{}", d);
    }
    if (const auto* s = std::get_if<std::string>(&v)) return "t" + *s;
    // Values that are neither numbers nor strings are keyed by their text under their own prefix.
    return "d" + toText(v);
}

std::shared_ptr<MemoryRelationshipClass> MemoryRelationshipClass::open(const std::string& name,
                                                                       FeatureClassPtr origin,
                                                                       const std::string& primaryKey,
                                                                       TablePtr destination,
                                                                       const std::string& foreignKey,
                                                                       const QueryFilter* destinationFilter) {
    if (!origin || !destination) fail(err::HostInvalidArg, kSource, "A relationship needs two classes.");
    auto rel = std::shared_ptr<MemoryRelationshipClass>(new MemoryRelationshipClass());
    rel->name_ = name;
    rel->primaryKey_ = origin->findField(primaryKey);
    rel->foreignKey_ = destination->findField(foreignKey);
    if (rel->primaryKey_ < 0)
        fail(err::HostInvalidArg, kSource, "The origin " + origin->name() + " has no field " + primaryKey + ".");
    if (rel->foreignKey_ < 0)
        fail(err::HostInvalidArg, kSource,
             "The destination " + destination->name() + " has no field " + foreignKey + ".");
    // Only the string type counts as text here; every other field type is on the number side.
    if (isTextField(origin->fields().field(rel->primaryKey_)) !=
        isTextField(destination->fields().field(rel->foreignKey_)))
        fail(err::HostInvalidArg, kSource,
             "The keys " + primaryKey + " and " + foreignKey + " are not of one kind (text against numbers).");
    // The classes are moved in only after the checks above that read them.
    rel->origin_ = std::move(origin);
    rel->destination_ = std::move(destination);
    Cursor rows = rel->destination_->search(destinationFilter, false);
    while (RowPtr row = rows.next()) {
        std::optional<std::string> key = keyOf(row->value(rel->foreignKey_));
        if (!key) continue;
        // The first row of a key is the one it leads to.
        if (rel->index_.emplace(*key, rel->rows_.size()).second) rel->rows_.push_back(row->values());
    }
    return rel;
}

const std::vector<Value>* MemoryRelationshipClass::related(const Value& key) const {
    std::optional<std::string> k = keyOf(key);
    if (!k) return nullptr;
    auto it = index_.find(*k);
    // The pointer is into rows_, which open alone fills, so it stays valid while the relationship
    // lives.
    return it == index_.end() ? nullptr : &rows_[it->second];
}

void FeatureLayer::displayRelationshipClass(MemoryRelationshipClassPtr rel, JoinType type) {
    // Compares pointers, so the origin must be the layer's very object. A null rel passes this
    // check and clears the join.
    if (rel && rel->origin() != featureClass_)
        fail(err::HostInvalidArg, kSource, "The relationship " + rel->name() + " does not start at this layer's class.");
    join_ = std::move(rel);
    joinType_ = type;
}

std::vector<JoinedField> joinedFields(const MemoryRelationshipClass& rel) {
    std::vector<JoinedField> out;
    std::vector<std::string> taken;
    const Fields& of = rel.origin()->fields();
    for (int32_t i = 0; i < of.count(); ++i) {
        const FieldDef& f = of.field(i);
        // The origin's object id and shape are skipped because the output class writes its own in
        // fields 0 and 1.
        if (f.type == FieldOID || f.type == FieldGeometry) continue;
        out.push_back({f, false, i});
        taken.push_back(f.name);
    }
    const Fields& df = rel.destination()->fields();
    for (int32_t i = 0; i < df.count(); ++i) {
        FieldDef f = df.field(i);
        if (f.type == FieldGeometry) continue;
        if (f.type == FieldOID) f = {"OID_", FieldInteger, 0, 9, 0};
        // Origin names are in taken first, so on a clash the destination field is the one renamed.
        f.name = dbfFieldNameFor(f.name, taken);
        taken.push_back(f.name);
        out.push_back({f, true, i});
    }
    return out;
}

FeatureClassPtr exportJoinedLayer(const FeatureLayer& layer, const SelectionSet* selection,
                                  const ShapefileWorkspace& ws, const std::string& name,
                                  const std::vector<std::string>& leaveOut) {
    FeatureClass& origin = *layer.featureClass();
    if (ws.exists(name)) fail(err::HostGeneric, kSource, "A dataset named " + name + " already exists in " + ws.path() + ".");
    // The selection must be over this very origin object, not merely an equal table.
    if (selection && selection->target().get() != &origin)
        fail(err::HostInvalidArg, kSource, "The selection set belongs to another table.");
    const MemoryRelationshipClass* rel = layer.join().get();
    std::vector<JoinedField> fields;
    if (rel) {
        fields = joinedFields(*rel);
    } else {
        for (int32_t i = 0; i < origin.fields().count(); ++i) {
            const FieldDef& f = origin.fields().field(i);
            if (f.type != FieldOID && f.type != FieldGeometry) fields.push_back({f, false, i});
        }
    }
    // The export is written once, without the fields the caller leaves out.
    std::erase_if(fields, [&](const JoinedField& f) {
        return std::any_of(leaveOut.begin(), leaveOut.end(), [&](const std::string& n) { return sameFieldName(n, f.def.name); });
    });
    std::vector<FieldDef> defs;
    for (const JoinedField& f : fields) defs.push_back(f.def);

    DatasetReplacement next(ws, name, true);
    const SpatialReference* sr = origin.spatialReference() ? &*origin.spatialReference() : nullptr;
    FeatureClassPtr out = ws.createFeatureClass(next.temporaryName(), defs, origin.shapeType(), sr);
    {
        InsertCursor ins = out->insert(true);
        RowPtr buffer = ins.createRowBuffer();
        // Output field i + 2: after the object id and the shape.
        Cursor rows = selection ? selection->search(nullptr, true) : origin.search(nullptr, true);
        while (RowPtr row = rows.next()) {
            // match is nullptr when there is no join or no destination row for this key.
            const std::vector<Value>* match = rel ? rel->related(row->value(rel->primaryKeyIndex())) : nullptr;
            if (rel && !match && layer.joinType() == JoinType::Inner) continue;
            for (size_t i = 0; i < fields.size(); ++i) {
                const JoinedField& f = fields[i];
                Value v;
                if (!f.fromDestination) v = row->value(f.index);
                else if (match) v = (*match)[static_cast<size_t>(f.index)];
                // The buffer is reused, and every field is set on each row, so no value carries
                // over from the previous feature. An unmatched left-outer row keeps v at its
                // default.
                buffer->setValue(static_cast<int32_t>(i) + 2, std::move(v));
            }
            buffer->setShape(row->shape());
            ins.insertRow(*buffer);
        }
        ins.flush();
    }
    // The class is closed and its pointer dropped before commit gives the dataset its own name.
    out->close();
    out.reset();
    return std::dynamic_pointer_cast<FeatureClass>(next.commit());
}

}  // namespace korvane::host
