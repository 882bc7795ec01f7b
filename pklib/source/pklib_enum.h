// Listing a token's containers, files and objects (behind PKLib_FindObjects).
#pragma once

#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_objtable.h"

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kPklibFilterAll = 0;
constexpr uint32_t kPklibFilterPublic = 1;
constexpr uint32_t kPklibFilterPrivate = 2;

// The application's container names, and its file names without
// "CSPInfo.bin", as the device lists them (never cut short).
uint32_t EnumContainers(uint32_t slotIndex, std::vector<std::string>* names);
uint32_t EnumFiles(uint32_t slotIndex, std::vector<std::string>* names);

// A container's information as read once for a listing.
struct ContainerListing {
    std::string name;
    DeviceContainerInfo info;
};
// Reads the information of each container. One the device no longer has,
// and one that holds nothing (an interrupted creation or a destroy whose
// last step failed left it, or another program made it to fill it later),
// is left out and left as it is. Any other failure ends the listing with
// its code.
uint32_t ReadContainerListings(DevHandle app, const std::vector<std::string>& names,
                               std::vector<ContainerListing>* out);

// The objects of the containers under the filter, each half of a key pair
// by its own key bit:
//
//   filter   condition in the container information    object
//   0 or 1   public-key bit of key spec 2              public key, 2
//   0 or 1   certificate length of key spec 2 not 0    certificate, 2
//   0 or 1   public-key bit of key spec 1              public key, 1
//   0 or 1   certificate length of key spec 1 not 0    certificate, 1
//   0 or 2   private-key bit of key spec 2             private key, 2
//   0 or 2   private-key bit of key spec 1             private key, 1
//
// Without handles nothing is registered and *count is the number a filling
// call would give; with handles the objects are registered and at most
// `room` handles written, *count being the number found. Objects for which
// the table has no row are left out of both.
void EnumContainerObjects(uint32_t slotIndex, const std::vector<ContainerListing>& containers,
                          uint32_t* handles, uint32_t room, uint32_t* count, uint32_t filter);

// The rows of a table a listing met.
using RowSet = std::bitset<kPklibObjectTableRows>;

// Files named C "Cert0" (whatever the filter: they are public) beside their
// attribute list C "CertA" 0 (or a journal of it that holds one), registered
// as certificates of key spec 0 of container C; their rows are marked in
// *seen (when given). A certificate file without them is no object and is
// left as it is. *complete false when the table had no row for one of them.
uint32_t EnumStandaloneCerts(uint32_t slotIndex, DevHandle app, const std::vector<std::string>& files,
                             std::vector<uint32_t>* handles, RowSet* seen, bool* complete);
// Public data objects (filter 0 or 1), then private data objects and
// secret keys in list order (filter 0 or 2), registered and marked. Names
// count by their whole form; a journal listed without its file stands for
// that file when it holds a list. *complete false when the table had no row
// for one of them.
uint32_t EnumFileObjects(uint32_t slotIndex, DevHandle app, const std::vector<std::string>& files,
                         uint32_t filter, std::vector<uint32_t>* handles, RowSet* seen, bool* complete);

// Frees the rows of objects the filter covers that the listing did not
// show (the containers read, the rows the two registrations marked): those
// objects are gone, whoever destroyed them.
void FreeRowsNotListed(uint32_t slotIndex, const std::vector<ContainerListing>& containers,
                       const RowSet& standaloneSeen, const RowSet& filesSeen, uint32_t filter);

// Room on the token for a new object: every object on a token must fit one
// process's table, or a process would list only some of them. 0, or
// CKR_DEVICE_MEMORY when the token already holds as many objects of that
// table (data objects and secret keys; keys and certificates) as a table
// has rows, counting `adding` new ones. A journal found alone that holds no
// list is debris of an interrupted write, and goes.
uint32_t CheckFileObjectRoom(DevHandle app, const std::vector<std::string>& files);
uint32_t CheckContainerObjectRoom(DevHandle app, uint32_t adding);
