# The o200k_base vocabulary, embedded at build time: a build step checks the
# vocabulary file's SHA-256 (failing the build on a mismatch), prebuilds its
# hash table into a binary blob, and emits a source that links the blob in with
# `.incbin`. Nothing is read from disk at run time.
if(Python_EXECUTABLE)
  set(ZX_VOCAB_PYTHON ${Python_EXECUTABLE})
else()
  find_program(ZX_VOCAB_PYTHON NAMES python3 python REQUIRED)
endif()

set(ZX_VOCAB_FILE ${PROJECT_SOURCE_DIR}/data/o200k_base.tiktoken)
set(ZX_VOCAB_SCRIPT ${PROJECT_SOURCE_DIR}/tools/gen_vocab_blob.py)
set(ZX_VOCAB_BLOB ${CMAKE_CURRENT_BINARY_DIR}/o200k_base.bin)
set(ZX_VOCAB_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/o200k_base_blob.cpp)

add_custom_command(
  OUTPUT ${ZX_VOCAB_BLOB} ${ZX_VOCAB_SOURCE}
  COMMAND ${ZX_VOCAB_PYTHON} ${ZX_VOCAB_SCRIPT} ${ZX_VOCAB_FILE} ${ZX_VOCAB_BLOB} ${ZX_VOCAB_SOURCE}
  DEPENDS ${ZX_VOCAB_FILE} ${ZX_VOCAB_SCRIPT}
  COMMENT "Embedding the o200k_base vocabulary"
  VERBATIM)

target_sources(zanthorix_core_objects PRIVATE ${ZX_VOCAB_SOURCE})
set_source_files_properties(${ZX_VOCAB_SOURCE} PROPERTIES OBJECT_DEPENDS ${ZX_VOCAB_BLOB})
