/*
 * Stores entities as rows of archetypes, one archetype per set of types, and finds them through
 * records_, which maps a handle's index to its archetype and row. Creating, moving and deleting
 * change the rows, and each of these paths must leave the records matching them. Value indexes and
 * change logs are told of writes through Stored, MarkChanged or the creation path. Structural
 * changes first pass CheckStructural, which refuses them during a walk, while handles are tested
 * against the slot's generation.
 */
#include "platform/ecs/EntityStore.h"

#include <exception>
#include <string>

namespace platform::ecs {

EntityStore::EntityStore(std::shared_ptr<const Schema> schema) : schema_(std::move(schema)) {
  if (!schema_) throw std::invalid_argument("An entity store needs a built schema");
  indexes_.resize(schema_->Count());
  changes_.resize(schema_->Count());
  for (std::size_t t = 0; t < schema_->Count(); ++t) {
    const TypeInfo& info = schema_->Info(static_cast<ComponentTypeId>(t));
    if (!info.makeIndex) continue;
    indexes_[t] = info.makeIndex();
    // The index gets Fetch with this store as its context, so it can read an entity's current
    // value by handle without knowing the store's type.
    indexes_[t]->Bind(&EntityStore::Fetch, this, static_cast<ComponentTypeId>(t));
  }
  // The archetype of the empty signature always exists and has index 0; entities without
  // components live there.
  FindOrCreate(Signature{});
}

EntityStore::~EntityStore() = default;

const void* EntityStore::Fetch(void* self, Entity entity, ComponentTypeId type) {
  auto* store = static_cast<EntityStore*>(self);
  Archetype* archetype = nullptr;
  std::size_t row = 0;
  if (!store->Locate(entity, archetype, row)) return nullptr;
  Column* column = archetype->ColumnOf(type);
  return column == nullptr ? nullptr : column->At(row);
}

bool EntityStore::Locate(Entity entity, Archetype*& archetype, std::size_t& row) {
  if (entity.index >= records_.size()) return false;
  Record& rec = records_[entity.index];
  // Both tests are needed: a freed slot already carries its next generation, so only the alive
  // flag refuses a handle with that number before the slot is reused.
  if (!rec.alive || rec.generation != entity.generation) return false;
  archetype = archetypes_[rec.archetype].get();
  row = rec.row;
  return true;
}

BatchHandle EntityStore::TakeBatch() {
  if (batchPool_.empty()) return BatchHandle(*this, std::make_unique<EntityBatch>(*this, *schema_));
  auto batch = std::move(batchPool_.back());
  batchPool_.pop_back();
  return BatchHandle(*this, std::move(batch));
}

void EntityStore::ReturnBatch(std::unique_ptr<EntityBatch> batch) {
  // Cleared on the way in, so whatever TakeBatch pops from the pool starts with an empty
  // signature.
  batch->Clear();
  batchPool_.push_back(std::move(batch));
}

Entity EntityStore::CreateEntity() {
  auto batch = TakeBatch();
  return batch->Create();
}

void EntityStore::CheckStructural() const {
  // A count rather than a flag, so the end of a nested walk does not lift the ban of the outer
  // one.
  if (walking_ > 0) {
    throw StructuralChangeError(
        "The world cannot change its structure while a query walks it; use a command buffer");
  }
}

EntityStore::Record& EntityStore::Checked(Entity entity) {
  if (entity.index >= records_.size() || !records_[entity.index].alive ||
      records_[entity.index].generation != entity.generation) {
    throw StaleEntityError("Entity " + entity.ToString() + " does not exist");
  }
  return records_[entity.index];
}

const EntityStore::Record& EntityStore::Checked(Entity entity) const {
  return const_cast<EntityStore*>(this)->Checked(entity);
}

bool EntityStore::IsAlive(Entity entity) const {
  return entity.index < records_.size() && records_[entity.index].alive &&
         records_[entity.index].generation == entity.generation;
}

// Keeps one archetype per signature. Archetypes are only appended, so an index stored in a record,
// an edge or bySignature_ stays valid.
Archetype& EntityStore::FindOrCreate(const Signature& signature) {
  auto it = bySignature_.find(signature);
  if (it != bySignature_.end()) return *archetypes_[it->second];
  auto index = static_cast<std::uint32_t>(archetypes_.size());
  archetypes_.push_back(std::make_unique<Archetype>(*schema_, signature, index));
  bySignature_.emplace(signature, index);
  return *archetypes_.back();
}

// Follows a cached edge from one archetype to its neighbour with one type more or less. The first
// move from {2} to {2,5} searches by signature and stores the target's index; later ones skip the
// search.
Archetype& EntityStore::Transition(Archetype& from, ComponentTypeId type, bool add) {
  std::int32_t& edge = add ? from.AddEdge(type) : from.RemoveEdge(type);
  if (edge != Archetype::kNoEdge) return *archetypes_[static_cast<std::size_t>(edge)];
  Signature signature = from.GetSignature();
  signature.set(type, add);
  // FindOrCreate may grow the archetype list, but `from` itself is held by
  // pointer and stays where it is.
  Archetype& to = FindOrCreate(signature);
  (add ? from.AddEdge(type) : from.RemoveEdge(type)) = static_cast<std::int32_t>(to.Index());
  return to;
}

// Rewrites the row numbers in the records after rows from fromRow onwards have shifted. Rows
// without an entity are skipped, since the null index has no record.
void EntityStore::Repoint(Archetype& archetype, std::size_t fromRow) {
  for (std::size_t r = fromRow; r < archetype.Rows(); ++r) {
    Entity e = archetype.EntityAt(r);
    if (!e.IsNull()) records_[e.index].row = r;
  }
}

// Compacting may change the position of any row, so the whole archetype is repointed. Row numbers
// taken before this call must not be used after it.
void EntityStore::AfterKill(Archetype& archetype) {
  if (!archetype.WantsCompaction()) return;
  archetype.Compact();
  Repoint(archetype, 0);
}

Entity EntityStore::CreateFromBatch(EntityBatch& batch) {
  CheckStructural();
  Archetype& archetype = FindOrCreate(batch.GetSignature());
  std::uint32_t index;
  // A reused slot keeps the generation that Delete advanced, so handles to its former entity stay
  // stale.
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(records_.size());
    records_.emplace_back();
  }
  Record& rec = records_[index];
  Entity entity{index, rec.generation};
  // The new sequence is higher than all earlier ones, so the row belongs at the end and no other
  // row needs repointing, unlike in MoveTo.
  rec.sequence = nextSequence_++;
  std::size_t row = archetype.InsertRow(entity, rec.sequence);
  for (std::size_t c = 0; c < archetype.Columns().size(); ++c) {
    Column& column = archetype.Columns()[c];
    column.Ops().moveAssign(column.At(row), batch.Slot(archetype.ColumnType(c)));
  }
  rec.alive = true;
  rec.deleting = false;
  rec.archetype = archetype.Index();
  rec.row = row;
  ++liveCount_;
  // Indexes and logs hear of the entity only now, because Locate and Fetch refuse it until its
  // record is alive and points at the filled row.
  for (std::size_t c = 0; c < archetype.Columns().size(); ++c) {
    ComponentTypeId type = archetype.ColumnType(c);
    if (indexes_[type])
      indexes_[type]->Insert(entity, rec.sequence, archetype.Columns()[c].At(row));
    NoteChanged(entity, type);
  }
  return entity;
}

// Moves an entity to a different archetype; callers check Has first, so source and target are
// never the same. Components the target lacks are left behind, and a newly added one is for the
// caller to write.
void EntityStore::MoveTo(Entity entity, Archetype& to) {
  Record& rec = records_[entity.index];
  Archetype& from = *archetypes_[rec.archetype];
  std::size_t fromRow = rec.row;
  std::size_t row = to.InsertRow(entity, rec.sequence);
  // The entity keeps its creation sequence, so it may land between existing rows. Putting sequence
  // 5 among 3, 7 and 9 gives row 1, and the records of 7 and 9 must change to rows 2 and 3.
  if (row + 1 < to.Rows()) Repoint(to, row + 1);
  for (std::size_t c = 0; c < to.Columns().size(); ++c) {
    Column* source = from.ColumnOf(to.ColumnType(c));
    if (source == nullptr) continue;
    Column& column = to.Columns()[c];
    column.Ops().moveAssign(column.At(row), source->At(fromRow));
  }
  // The old row is killed only after its values were moved out, and compaction comes last because
  // it would make fromRow meaningless.
  from.KillRow(fromRow);
  rec.archetype = to.Index();
  rec.row = row;
  AfterKill(from);
}

void EntityStore::Delete(Entity entity) {
  CheckStructural();
  Record& first = Checked(entity);
  if (first.deleting) return;
  first.deleting = true;
  std::exception_ptr failure;
  // Counts nested deletions, as a handler may delete other entities. While it is above zero,
  // unsubscribed entries are only emptied, since erasing them would shift the positions the
  // running loops count by.
  ++raising_;
  // Indexed loop: a handler may subscribe another; entries are pointers so a
  // growing list does not move the handler being run.
  for (std::size_t i = 0; i < deleting_.size(); ++i) {
    Subscription* s = deleting_[i].get();
    if (!s->handler) continue;
    try {
      s->handler(entity);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  --raising_;
  if (raising_ == 0) {
    std::erase_if(deleting_, [](const auto& s) { return !s->handler; });
  }
  // Looked up again because a handler may have created entities and grown records_, which would
  // leave the earlier reference dangling. The archetype is also read afresh, as a handler may have
  // added or removed components.
  Record& rec = records_[entity.index];
  if (rec.alive && rec.generation == entity.generation) {
    Archetype& archetype = *archetypes_[rec.archetype];
    for (std::size_t c = 0; c < archetype.Columns().size(); ++c) {
      ComponentTypeId type = archetype.ColumnType(c);
      if (indexes_[type]) indexes_[type]->Erase(entity);
    }
    archetype.KillRow(rec.row);
    rec.alive = false;
    rec.deleting = false;
    // Generation 0 is skipped on wrap-around: 0xFFFFFFFF goes to 0 and then to 1, so no entity
    // carries the null handle's generation.
    if (++rec.generation == 0) rec.generation = 1;
    free_.push_back(entity.index);
    --liveCount_;
    AfterKill(archetype);
  }
  // Rethrown last, when the entity is gone and the store's counts and free list are up to date.
  if (failure) std::rethrow_exception(failure);
}

EntityStore::SubscriptionId EntityStore::SubscribeDeleting(DeletingHandler handler) {
  SubscriptionId id = nextSubscription_++;
  deleting_.push_back(std::make_unique<Subscription>(Subscription{id, std::move(handler)}));
  return id;
}

void EntityStore::UnsubscribeDeleting(SubscriptionId id) {
  for (auto& s : deleting_) {
    if (s->id == id) s->handler = nullptr;
  }
  if (raising_ == 0) std::erase_if(deleting_, [](const auto& s) { return !s->handler; });
}

// Throws for a stale handle but returns null for a missing component. The caller gets a writable
// pointer, so the access counts as a change whether or not anything is written.
void* EntityStore::TryGetRaw(Entity entity, ComponentTypeId type) {
  Record& rec = Checked(entity);
  Column* column = archetypes_[rec.archetype]->ColumnOf(type);
  if (column == nullptr) return nullptr;
  MarkChanged(entity, type);
  return column->At(rec.row);
}

ChangeLog& EntityStore::TrackChanges(ComponentTypeId type) {
  if (!changes_[type]) changes_[type] = std::make_unique<ChangeLog>();
  return *changes_[type];
}

void* EntityStore::GetRaw(Entity entity, ComponentTypeId type) {
  void* p = TryGetRaw(entity, type);
  if (p == nullptr) {
    throw MissingComponentError("Entity " + entity.ToString() + " has no " +
                                schema_->Info(type).name);
  }
  return p;
}

const void* EntityStore::ReadRaw(Entity entity, ComponentTypeId type) const {
  const Record& rec = Checked(entity);
  const Column* column = archetypes_[rec.archetype]->ColumnOf(type);
  if (column == nullptr) {
    throw MissingComponentError("Entity " + entity.ToString() + " has no " +
                                schema_->Info(type).name);
  }
  return column->At(rec.row);
}

bool EntityStore::HasRaw(Entity entity, ComponentTypeId type) const {
  const Record& rec = Checked(entity);
  return archetypes_[rec.archetype]->Has(type);
}

void EntityStore::Stored(Entity entity, ComponentTypeId type, void* slot) {
  // The original creation sequence is passed again, so replacing a value does not make the entity
  // look newer in the index.
  if (indexes_[type]) indexes_[type]->Insert(entity, records_[entity.index].sequence, slot);
  NoteChanged(entity, type);
}

void EntityStore::AddOrReplaceRaw(Entity entity, ComponentTypeId type, const void* value) {
  const TypeInfo& info = schema_->ComponentInfo(type);
  Record& rec = Checked(entity);
  Archetype* archetype = archetypes_[rec.archetype].get();
  if (!archetype->Has(type)) {
    // The value may be another entity's component: the move shifts and may
    // reallocate the columns it lives in, so it is copied out of the world first.
    auto copy = TakeBatch();
    copy->AddRaw(type, value);
    AddOrReplaceMoveRaw(entity, type, copy->TryGetRaw(type));
    return;
  }
  // Replacing a value in place moves no rows, so it needs no structural check and is allowed
  // during a walk.
  void* slot = archetype->ColumnOf(type)->At(records_[entity.index].row);
  info.ops->copyAssign(slot, value);
  Stored(entity, type, slot);
}

// When the type is new to the entity, value must not point into the store's columns, because
// MoveTo can shift them before the value is read.
void EntityStore::AddOrReplaceMoveRaw(Entity entity, ComponentTypeId type, void* value) {
  const TypeInfo& info = schema_->ComponentInfo(type);
  Record& rec = Checked(entity);
  Archetype* archetype = archetypes_[rec.archetype].get();
  if (!archetype->Has(type)) {
    CheckStructural();
    MoveTo(entity, Transition(*archetype, type, true));
    // MoveTo updated the record, so the archetype is read again; the reference itself holds
    // because moving does not grow records_.
    archetype = archetypes_[rec.archetype].get();
  }
  void* slot = archetype->ColumnOf(type)->At(records_[entity.index].row);
  info.ops->moveAssign(slot, value);
  Stored(entity, type, slot);
}

void EntityStore::AddTagRaw(Entity entity, ComponentTypeId type) {
  const TypeInfo& info = schema_->Info(type);
  if (info.kind != TypeKind::Tag) throw std::logic_error(info.name + " is a component, not a tag");
  Record& rec = Checked(entity);
  Archetype& archetype = *archetypes_[rec.archetype];
  // Comes before the structural check, so adding a tag the entity already has is a harmless no-op
  // even during a walk.
  if (archetype.Has(type)) return;
  CheckStructural();
  MoveTo(entity, Transition(archetype, type, true));
}

void EntityStore::RemoveRaw(Entity entity, ComponentTypeId type) {
  Record& rec = Checked(entity);
  Archetype& archetype = *archetypes_[rec.archetype];
  if (!archetype.Has(type)) return;
  CheckStructural();
  if (indexes_[type]) indexes_[type]->Erase(entity);
  MoveTo(entity, Transition(archetype, type, false));
}

std::span<const IndexEntry> EntityStore::LookupRaw(ComponentTypeId type, TypeKey keyType,
                                                   const void* key) {
  IndexBase* index = indexes_.at(type).get();
  if (index == nullptr) throw std::logic_error(schema_->Info(type).name + " has no value index");
  // The key arrives as an untyped pointer, so its type must match before the index reads through
  // it.
  if (index->KeyType() != keyType) {
    throw std::logic_error("Wrong key type for the index of " + schema_->Info(type).name);
  }
  return index->Lookup(key);
}

}  // namespace platform::ecs
