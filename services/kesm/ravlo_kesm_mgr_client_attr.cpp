// The attribute record of a compute-resource request: initialisation, setters, getters and
// the check that acquire makes too. The release-callback setter lives with the listener.
#include <string.h>

#include "compute_resource.h"

extern "C" {

int compute_resource_attr_init(compute_res_attr_t* res_info) {
  if (res_info == nullptr) return -1;
  // Zeroing clears the flags, the pointers and the release callback, and the default version keeps
  // compute_resource_validate_attr's version range check passing for a record left untouched.
  memset(res_info, 0, sizeof *res_info);
  res_info->attr.ver = COMPUTE_RES_VER_DEFAULT;
  return 0;
}

int compute_resource_attr_set_serialize(compute_res_attr_t* res_info, unsigned char b_serialize) {
  if (res_info == nullptr) return -1;
  res_info->attr.bSerialize = b_serialize;
  return 0;
}

int compute_resource_attr_set_kuvo_param(compute_res_attr_t* res_info,
                                         unsigned char b_kuvo_enable) {
  if (res_info == nullptr) return -1;
  res_info->attr.bKUVO = b_kuvo_enable;
  return 0;
}

int compute_resource_attr_set_kesm_param(compute_res_attr_t* res_info, unsigned int kesm_size,
                                         unsigned char b_kesmSinglePage) {
  if (res_info == nullptr) return -1;
  res_info->attr.kesmSize = kesm_size;
  res_info->attr.bKesmSinglePage = b_kesmSinglePage;
  return 0;
}

// Leaves bKesmSinglePage as it was, so a record set up through the older setter keeps that flag.
int compute_resource_attr_set_kesm_param_v2(compute_res_attr_t* res_info, unsigned int kesm_size,
                                            unsigned int min_page_size,
                                            unsigned int min_kesm_size) {
  if (res_info == nullptr) return -1;
  res_info->attr.kesmSize = kesm_size;
  res_info->attr.minPageSize = min_page_size;
  res_info->attr.minKesmSize = min_kesm_size;
  return 0;
}

int compute_resource_attr_set_app_type(compute_res_attr_t* res_info, unsigned int application_id) {
  if (res_info == nullptr) return -1;
  // Only the low 8 bits are kept: 300, for example, is stored as 44.
  res_info->attr.appId = static_cast<uint8_t>(application_id);
  return 0;
}

int compute_resource_attr_set_cache_mode(compute_res_attr_t* res_info,
                                         unsigned char b_cache_enable) {
  if (res_info == nullptr) return -1;
  res_info->attr.bCacheable = b_cache_enable;
  return 0;
}

// Returns the address that compute_resource_acquire stored; null until an acquire fills it, since
// init zeroes it.
void* compute_resource_attr_get_kesm_ptr(compute_res_attr_t* res_info) {
  return res_info == nullptr ? nullptr : res_info->attr.pKesm;
}

// Hands back the address and size that acquire wrote into the record.
int compute_resource_attr_get_kesm_ptr_v2(compute_res_attr_t* res_info, void** kesm_ptr,
                                          unsigned int* kesm_size) {
  if (res_info == nullptr) return -1;
  *kesm_ptr = res_info->attr.pKesm;
  *kesm_size = res_info->attr.outKesmSize;
  return 0;
}

// compute_resource_acquire runs this first and returns context 0 when it fails.
int compute_resource_validate_attr(compute_res_attr_t* res_info) {
  if (res_info == nullptr) return -1;
  const auto& a = res_info->attr;
  if (a.ver < COMPUTE_RES_VER_MIN || a.ver > COMPUTE_RES_VER_MAX) return -1;
  // Each flag must be exactly 0 or 1: a bKUVO of 2, for example, rejects the whole record.
  if (a.bSerialize > 1 || a.bKesmSinglePage > 1 || a.bKUVO > 1 || a.bCacheable > 1) return -1;
  return 0;
}

}  // extern "C"
