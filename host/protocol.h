// The callback protocol: operation codes, member numbers, error codes, type ids.
#pragma once

#include <cstdint>

enum : int32_t {
  OP_CREATE = 1,
  OP_DESTROY = 2,
  OP_GET = 5,
  OP_CALL = 6,
};

enum : int32_t {
  ERR_NO_MEMORY = static_cast<int32_t>(0xE0000002u),
  ERR_ARG_COUNT = static_cast<int32_t>(0xE0000006u),
  ERR_ARG_TYPE = static_cast<int32_t>(0xE0000008u),
  ERR_ARG_SIZE = static_cast<int32_t>(0xE0000009u),
};

enum : int {
  OBJ_CONTAINER = 16,
  OBJ_MAP = 22,
};

// Container members: OP_GET
enum : int32_t { CN_ITEM = 1, CN_COUNT = 2 };
// Container members: OP_CALL
enum : int32_t { CN_APPEND = 1, CN_SET = 2, CN_INSERT = 3, CN_REMOVE = 4, CN_SAVE = 5, CN_LOAD = 6 };

// Map members: OP_GET
enum : int32_t { MAP_LOOKUP = 1, MAP_COUNT = 2, MAP_KEYS = 3, MAP_HAS = 4 };
// Map members: OP_CALL
enum : int32_t { MAP_SET = 1, MAP_REMOVE = 2, MAP_SAVE = 3, MAP_LOAD = 4, MAP_INIT_HASH = 5 };
