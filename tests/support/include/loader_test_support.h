// Small inspections of the loader's state that several loader test folders use.
// Needs the loader's headers on the include path.
#pragma once

#include <string.h>

#include <string>

#include "rtld.h"

// The current dlerror text as a string ("" for a null pointer).
inline std::string error_text() {
  const char* text = dlerror();
  return text != nullptr ? text : "";
}

// The object's write-view PLT slot whose entry names `symbol`, or null.
inline Elf32_Addr* plt_slot(const Obj_Entry* obj, const char* symbol) {
  for (const Elf32_Rela* r = obj->pltrela; r != nullptr && r < obj->pltrelalim; ++r) {
    const Elf32_Sym& sym = obj->symtab[ELF32_R_SYM(r->r_info)];
    if (strcmp(obj->strtab + sym.st_name, symbol) == 0)
      return reinterpret_cast<Elf32_Addr*>(_rtld_elfva_to_sysva_w(obj, r->r_offset));
  }
  return nullptr;
}
