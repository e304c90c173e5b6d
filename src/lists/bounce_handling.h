// A list's bounces: the keyed return path of each recipient of a post, the delivery reports
// that come back to the list's bounce address (and the delivery queue's refusals) entered
// into the list's bounce records, and what the records call for: probes, disabling and
// removing members, incident reports and summaries to the owners.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lists/list_record.h"

namespace vorna {

// The file of the list's bounce records, in the current (data) directory.
std::string BounceRecordFileName(std::string_view listName);
// The secret the return-path tokens are keyed with: "BounceSecret.key" in the current
// directory, made at the first use (owner only). Empty (logged) when it cannot be had.
std::string BounceSecret();
// The same secret read, never made, from the data directory (empty: the current one, else
// ending in "/"), for the programs beside the daemon that check its keyed links. Empty when
// there is none that can be read.
std::string ReadBounceSecret(std::string_view dataDirectory);

// The envelope sender of each recipient of a new post, LIST-bounces+TOKEN@domain, by
// position; empty when the list uses no keyed return paths (VerpReturnPaths=0, a
// MailErrorsTo of another address, or no secret). Called with the list's lock held.
std::vector<std::string> ReturnPathsFor(ListRecord& list,
                                        const std::vector<std::string>& recipients);

// Reads every message in the list's bounce mailbox into the bounce records; mail there
// that is no report goes on to the owners. Called with the list's lock held.
void ReadDeliveryReports(ListRecord& list);
// Remote mode with SharedBounceLoginName: reads the shared bounce account (at most once a
// minute) and enters each report into the records of the list its bounce address names.
// Called without any list's lock held.
void ReadSharedBounceMailbox();
// Does what the records call for now. Called with the list's lock held.
void ReviewBounces(ListRecord& list);

// A recipient the delivery queue gave up on or that a server refused for good, with the
// envelope sender it went out with; noted here from any thread and entered into the list's
// records at its next check, when the sender is a keyed return path of a list.
void NoteDeliveryRefusal(std::string_view sender, std::string_view recipient,
                         std::string_view reply, bool givenUp);
// Enters the refusals noted for the list. Called with the list's lock held.
void EnterNotedRefusals(ListRecord& list);

}  // namespace vorna
