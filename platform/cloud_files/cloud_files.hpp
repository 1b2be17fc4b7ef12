#pragma once
// The cloud-files interface: how a sync provider connects to a sync root, answers the platform's callbacks
// and manages the placeholders under the root.
//
// The names and numeric values are the platform's; the records carry only the fields this program uses.
// Paths are platform paths (UTF-16, '\' separators; see win32/path.hpp). Every call returns an `Hresult`
// and never throws. On this machine the calls are served by the filter (filter/filter.hpp) of the sync root
// that contains the path; a path under no open sync root fails with kNotUnderSyncRoot.
//
// Safe from any thread. Callbacks run on the platform's own threads, several at once (also of one kind and
// for one path), never on the thread of the operation that raised them; that operation waits for the answer.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/hresult.hpp"

namespace ombrix_platform::cloud_files {

using win32::Hresult;
using win32::NtStatus;

using ConnectionKey = std::int64_t;
using TransferKey = std::int64_t;
using RequestKey = std::int64_t;
using Usn = std::int64_t;
// A FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
using FileTime = std::int64_t;

// ---------------------------------------------------------------------------------------------------------
// File attributes and placeholder states.

namespace attribute {
constexpr std::uint32_t kReadOnly = 0x1;
constexpr std::uint32_t kHidden = 0x2;
constexpr std::uint32_t kSystem = 0x4;
constexpr std::uint32_t kDirectory = 0x10;
constexpr std::uint32_t kArchive = 0x20;
constexpr std::uint32_t kNormal = 0x80;
constexpr std::uint32_t kSparseFile = 0x200;
constexpr std::uint32_t kReparsePoint = 0x400;
constexpr std::uint32_t kOffline = 0x1000;
constexpr std::uint32_t kRecallOnOpen = 0x40000;
constexpr std::uint32_t kPinned = 0x80000;
constexpr std::uint32_t kUnpinned = 0x100000;
constexpr std::uint32_t kRecallOnDataAccess = 0x400000;
}  // namespace attribute

// The reparse tag of a placeholder. The bits 0x0000F000 carry the tag's variant; on this machine the variant
// 0x1000 marks a placeholder in sync.
constexpr std::uint32_t kCloudReparseTag = 0x9000001Au;
constexpr std::uint32_t kCloudReparseTagMask = 0xFFFF0FFFu;
constexpr std::uint32_t kCloudReparseTagInSync = 0x1000u;
// The reparse tag of a symbolic link; tags with the name-surrogate bit stand for another name (links).
constexpr std::uint32_t kSymlinkReparseTag = 0xA000000Cu;
constexpr std::uint32_t kNameSurrogateBit = 0x20000000u;

namespace placeholder_state {
constexpr std::uint32_t kNoStates = 0;
constexpr std::uint32_t kPlaceholder = 0x1;
constexpr std::uint32_t kSyncRoot = 0x2;
constexpr std::uint32_t kEssentialPropPresent = 0x4;
constexpr std::uint32_t kInSync = 0x8;
constexpr std::uint32_t kPartial = 0x10;
constexpr std::uint32_t kPartiallyOnDisk = 0x20;
constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;
}  // namespace placeholder_state

// The placeholder-state bits of a file from its attributes and reparse tag (as read with the file's
// attribute-tag information).
std::uint32_t placeholder_state_from_attribute_tag(std::uint32_t file_attributes, std::uint32_t reparse_tag);

enum class InSyncState : std::uint32_t { NotInSync = 0, InSync = 1 };
enum class PinState : std::uint32_t { Unspecified = 0, Pinned = 1, Unpinned = 2, Excluded = 3, Inherit = 4 };

// ---------------------------------------------------------------------------------------------------------
// Callbacks.

enum class CallbackType : std::uint32_t {
  FetchData = 0,
  ValidateData = 1,
  CancelFetchData = 2,
  FetchPlaceholders = 3,
  CancelFetchPlaceholders = 4,
  NotifyFileOpenCompletion = 5,
  NotifyFileCloseCompletion = 6,
  NotifyDehydrate = 7,
  NotifyDehydrateCompletion = 8,
  NotifyDelete = 9,
  NotifyDeleteCompletion = 10,
  NotifyRename = 11,
  NotifyRenameCompletion = 12,
  None = 0xFFFFFFFFu,
};
std::string_view callback_type_name(CallbackType type);  // "FETCH_DATA", ...

namespace delete_flags {
constexpr std::uint32_t kIsDirectory = 0x1;
}
namespace rename_flags {
constexpr std::uint32_t kIsDirectory = 0x1;
constexpr std::uint32_t kSourceInScope = 0x2;
constexpr std::uint32_t kTargetInScope = 0x4;
}

struct CallbackInfo {
  void* callback_context = nullptr;  // as passed to connect_sync_root
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;
  RequestKey request_key = 0;
  std::int64_t file_size = 0;
  std::u16string normalized_path;  // from the volume's root, e.g. \home\ann\Quillmere\docs\a.txt
  std::vector<std::uint8_t> file_identity;
};

struct CallbackParameters {
  struct FetchData {
    std::uint32_t flags = 0;
    std::int64_t required_file_offset = 0;
    std::int64_t required_length = 0;
  };
  struct FetchPlaceholders {
    std::uint32_t flags = 0;
    std::u16string pattern = u"*";
  };
  struct Delete {
    std::uint32_t flags = 0;  // delete_flags
  };
  struct Rename {
    std::uint32_t flags = 0;     // rename_flags
    std::u16string target_path;  // from the volume's root; empty when the platform has none
  };
  // Only the member of the callback's type is meaningful.
  FetchData fetch_data;
  FetchPlaceholders fetch_placeholders;
  Delete delete_;
  Rename rename;
};

using Callback = std::function<void(const CallbackInfo&, const CallbackParameters&)>;

struct CallbackRegistration {
  CallbackType type = CallbackType::None;
  Callback callback;
};

namespace connect_flags {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kRequireProcessInfo = 0x2;
constexpr std::uint32_t kRequireFullFilePath = 0x4;
constexpr std::uint32_t kBlockSelfImplicitHydration = 0x8;
}

// Connects the sync root at `sync_root_path` to the callbacks in `table` (read up to an entry of type None or
// its end). The folder must be registered as a sync root first (sync_root::register_sync_root), else
// kNotUnderSyncRoot. Fails with kAlreadyConnected while another connection of that root is open. Without
// kRequireFullFilePath the callbacks carry no NormalizedPath.
Hresult connect_sync_root(std::u16string_view sync_root_path, std::span<const CallbackRegistration> table,
                          void* callback_context, std::uint32_t flags, ConnectionKey* connection_key);
// Refuses new callbacks, waits for the running ones to return, then fails every request still unanswered.
Hresult disconnect_sync_root(ConnectionKey connection_key);
// Removes the sync-root registration of the folder (see sync_root/sync_root.hpp); kNotUnderSyncRoot when the
// folder is no registered root.
Hresult unregister_sync_root(std::u16string_view sync_root_path);

// ---------------------------------------------------------------------------------------------------------
// Answers.

enum class OperationType : std::uint32_t {
  TransferData = 0,
  RetrieveData = 1,
  AckData = 2,
  RestartHydration = 3,
  TransferPlaceholders = 4,
  AckDehydrate = 5,
  AckDelete = 6,
  AckRename = 7,
};
std::string_view operation_type_name(OperationType type);  // "TRANSFER_DATA", ...

constexpr std::uint32_t kOperationInfoSize = 48;
constexpr std::uint32_t kOperationParametersSize = 48;

struct OperationInfo {
  std::uint32_t struct_size = kOperationInfoSize;
  OperationType type = OperationType::TransferData;
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;
  RequestKey request_key = 0;
};

namespace transfer_placeholders_flags {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kStopOnError = 0x1;
constexpr std::uint32_t kDisableOnDemandPopulation = 0x2;
}

struct BasicInfo {
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  FileTime change_time = 0;
  std::uint32_t file_attributes = 0;
};

struct FsMetadata {
  BasicInfo basic_info;
  std::int64_t file_size = 0;
};

namespace placeholder_create_flags {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kDisableOnDemandPopulation = 0x1;
constexpr std::uint32_t kMarkInSync = 0x2;
constexpr std::uint32_t kSupersede = 0x4;
constexpr std::uint32_t kAlwaysFull = 0x8;
}

// The longest file identity a placeholder can carry.
constexpr std::size_t kMaxFileIdentityLength = 4096;

struct PlaceholderCreateInfo {
  std::u16string relative_file_name;  // one name: no separator
  FsMetadata fs_metadata;
  std::vector<std::uint8_t> file_identity;
  std::uint32_t flags = placeholder_create_flags::kNone;
  Hresult result = 0;  // set by the platform
  Usn create_usn = 0;  // set by the platform
};

struct OperationParameters {
  std::uint32_t param_size = kOperationParametersSize;
  struct TransferData {
    std::uint32_t flags = 0;
    NtStatus completion_status = 0;
    const void* buffer = nullptr;
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };
  struct TransferPlaceholders {
    std::uint32_t flags = 0;
    NtStatus completion_status = 0;
    std::int64_t placeholder_total_count = 0;
    PlaceholderCreateInfo* placeholder_array = nullptr;
    std::uint32_t placeholder_count = 0;
    std::uint32_t entries_processed = 0;  // set by the platform
  };
  struct Ack {
    std::uint32_t flags = 0;
    NtStatus completion_status = 0;
  };
  // Only the member of the operation's type is read.
  TransferData transfer_data;
  TransferPlaceholders transfer_placeholders;
  Ack ack_delete;
  Ack ack_rename;
};

// Answers one callback. TRANSFER_DATA: the range must start at a multiple of 4096 and be a multiple of 4096
// long unless it ends at the end of the file, and lie within the file; a failure status fails the request.
// TRANSFER_PLACEHOLDERS, ACK_DELETE and ACK_RENAME answer their request once. Keys that name no open request
// of the right kind, a second answer, and an answer to a cancelled request fail with kInvalidRequest or,
// once the reader gave up, kRequestCanceled.
Hresult execute(const OperationInfo& info, OperationParameters& parameters);

// ---------------------------------------------------------------------------------------------------------
// Placeholders.

namespace create_flags {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kStopOnError = 0x1;
}

// Creates the entries in the directory `base_directory`. An entry whose name exists already fails with
// kAlreadyExists in its `result`, and so does the call (after trying every entry unless kStopOnError).
Hresult create_placeholders(std::u16string_view base_directory, std::span<PlaceholderCreateInfo> entries,
                            std::uint32_t flags, std::uint32_t* entries_processed);

// A handle opened with an oplock that protects the platform call made with it; closed by close_handle.
using ProtectedHandle = std::int64_t;
constexpr ProtectedHandle kInvalidHandle = 0;

namespace open_flags {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kExclusive = 0x1;
constexpr std::uint32_t kWriteAccess = 0x2;
constexpr std::uint32_t kDeleteAccess = 0x4;
constexpr std::uint32_t kForegroundPriority = 0x8;
}

// The handle reads the file's data, and writes it with kWriteAccess; with kExclusive it shares nothing and
// fails with kSharingViolation while anyone holds the file open for its data. Any later open of the file for
// its data breaks the handle's oplock: every call made with it then fails with kOplockHandleClosed.
// set_in_sync_state, update_placeholder and dehydrate_placeholder need kWriteAccess (kAccessDenied).
Hresult open_file_with_oplock(std::u16string_view path, std::uint32_t flags, ProtectedHandle* handle);
void close_handle(ProtectedHandle handle);
// A file handle (win32/files.hpp) of the protected handle's file, for reading its metadata: valid while the
// protected handle is open, and never closed on its own.
Hresult get_win32_handle_from_protected_handle(ProtectedHandle handle, std::int64_t* win32_handle);

namespace in_sync_flags {
constexpr std::uint32_t kNone = 0;
}
// With `usn` not null and not 0, the state is set only while the file's change number is still `*usn` (as
// read with win32::get_file_information_by_handle); else kNotInSync. Afterwards `*usn` holds the number.
Hresult set_in_sync_state(ProtectedHandle handle, InSyncState state, std::uint32_t flags, Usn* usn);

namespace pin_flags {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kRecurse = 0x1;
constexpr std::uint32_t kRecurseOnlyChildren = 0x2;
constexpr std::uint32_t kRecurseStopOnError = 0x4;
}
Hresult set_pin_state(ProtectedHandle handle, PinState state, std::uint32_t flags);

namespace convert_flags {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kMarkInSync = 0x1;
constexpr std::uint32_t kDehydrate = 0x2;
constexpr std::uint32_t kEnableOnDemandPopulation = 0x4;
constexpr std::uint32_t kAlwaysFull = 0x8;
}
Hresult convert_to_placeholder(ProtectedHandle handle, std::span<const std::uint8_t> file_identity,
                               std::uint32_t flags, Usn* usn);

namespace update_flags {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kVerifyInSync = 0x1;
constexpr std::uint32_t kMarkInSync = 0x2;
constexpr std::uint32_t kDehydrate = 0x4;
constexpr std::uint32_t kEnableOnDemandPopulation = 0x8;
constexpr std::uint32_t kDisableOnDemandPopulation = 0x10;
constexpr std::uint32_t kRemoveFileIdentity = 0x20;
constexpr std::uint32_t kClearInSync = 0x40;
}
struct FileRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
// `metadata` null: keep the file's metadata. A new size that differs from the old one dehydrates the file.
Hresult update_placeholder(ProtectedHandle handle, const FsMetadata* metadata,
                           std::span<const std::uint8_t> file_identity, std::span<const FileRange> dehydrate_ranges,
                           std::uint32_t flags, Usn* usn);

// Length -1: to the end of the file. Hydration raises FETCH_DATA and waits for the data; dehydration frees
// the data of a placeholder in sync (kNotInSync otherwise).
Hresult hydrate_placeholder(ProtectedHandle handle, std::int64_t offset, std::int64_t length, std::uint32_t flags);
Hresult dehydrate_placeholder(ProtectedHandle handle, std::int64_t offset, std::int64_t length, std::uint32_t flags);

// The attributes and reparse tag of a path, as read from an open file's attribute-tag information.
struct AttributeTag {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
};
Hresult attribute_tag_of(std::u16string_view path, AttributeTag* out);

}  // namespace ombrix_platform::cloud_files
