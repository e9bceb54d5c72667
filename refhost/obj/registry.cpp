// The object registry: registered types, handles and their instances, kept in
// ordinary C++ memory (not accounted) for tests to inspect.
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "host/tn_obj.h"
#include "refhost/refhost_control.h"

namespace {

struct Registration {
  int type_id;
  TnString name;
  ObjectCallback callback;
};

struct Handle {
  int type_id;
  void* instance;  // null once freed
  TnString display_name;
  bool live;
};

// Deque and map keep each entry in place, so the names handed out stay valid.
std::deque<Registration> g_types;
std::map<int, Handle> g_handles;
std::vector<int> g_freed;
int g_last_handle = 0;  // handles are never reused, not even after a reset
std::optional<int> g_next_answer;
void* g_last_instance = nullptr;

TnString Copy(const tn_char* text) { return text ? TnString(text) : TnString(); }

}  // namespace

extern "C" {

int obj_register_type(int type_id, const tn_char* name, ObjectCallback callback) {
  g_types.push_back({type_id, Copy(name), callback});
  return 1;
}

// Any type id gets a handle; the registry does not insist on registration.
int obj_new_handle(int type_id, void* instance, const tn_char* display_name) {
  g_last_instance = instance;
  if (g_next_answer) {
    const int answer = *g_next_answer;
    g_next_answer.reset();
    return answer;
  }
  const int handle = ++g_last_handle;
  g_handles[handle] = Handle{type_id, instance, Copy(display_name), true};
  return handle;
}

// Answers 1 for a live handle, 0 otherwise; every call is recorded.
int obj_free_handle(int handle) {
  g_freed.push_back(handle);
  auto found = g_handles.find(handle);
  if (found == g_handles.end() || !found->second.live) return 0;
  found->second.live = false;
  found->second.instance = nullptr;
  return 1;
}

size_t refhost_registered_count(void) { return g_types.size(); }

int refhost_registered_type_id(size_t i) { return i < g_types.size() ? g_types[i].type_id : 0; }

const tn_char* refhost_registered_name(size_t i) {
  return i < g_types.size() ? g_types[i].name.c_str() : nullptr;
}

ObjectCallback refhost_registered_callback(size_t i) {
  return i < g_types.size() ? g_types[i].callback : nullptr;
}

ObjectCallback refhost_callback_for(int type_id) {
  for (auto it = g_types.rbegin(); it != g_types.rend(); ++it)
    if (it->type_id == type_id) return it->callback;
  return nullptr;
}

void* refhost_instance_for(int handle) {
  auto found = g_handles.find(handle);
  return found == g_handles.end() ? nullptr : found->second.instance;
}

const tn_char* refhost_display_name_for(int handle) {
  auto found = g_handles.find(handle);
  return found == g_handles.end() ? nullptr : found->second.display_name.c_str();
}

void refhost_next_handle_answer(int value) { g_next_answer = value; }

void* refhost_last_new_handle_instance(void) { return g_last_instance; }

size_t refhost_freed_count(void) { return g_freed.size(); }

int refhost_freed_handle(size_t i) { return i < g_freed.size() ? g_freed[i] : 0; }

size_t refhost_live_handles(void) {
  size_t live = 0;
  for (const auto& [handle, entry] : g_handles) live += entry.live ? 1 : 0;
  return live;
}

void refhost_registry_reset(void) {
  g_types.clear();
  g_handles.clear();
  g_freed.clear();
  g_next_answer.reset();
  g_last_instance = nullptr;
}

}  // extern "C"
