// An open control file's writes and control codes, its close, and the depth of the adapter's
// frame queue as the send path asks for it. Its reads are in read_path.cpp, the ends of reads
// that their processes left in read_reaper.cpp.
#include "host/qevhost/open_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/qevhost/pending_read.h"

namespace qevhost {

void OpenFile::Close(int error) {
    fuse_pollhandle* handle = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        close_error_ = error;
        handle = poll_handle_;
        poll_handle_ = nullptr;
        // A read already on its way in reaches the adapter before the cleanup, which ends it.
        issued_.wait(lock, [&] { return issuing_ == 0; });
    }
    // The cleanup completes every read still waiting in the adapter, the read-ahead too. The
    // device is free again only once its close has followed (after a completion still under
    // way on another thread): a next open must not find it held.
    context_.machine.Close(handle_);
    if (!context_.machine.WaitForClose(handle_, std::chrono::seconds(5)))
        std::fprintf(stderr, "qevhost: the device's close did not follow its cleanup\n");
    std::deque<std::shared_ptr<PendingRead>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(waiting_);
    }
    for (auto& read : left)
        ReplyError(read, error);
    if (handle) {
        fuse_lowlevel_notify_poll(handle);
        fuse_pollhandle_destroy(handle);
    }
}

std::optional<QueueDepth> OpenFile::Depth() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return std::nullopt;
    }
    qev::Completion status =
        context_.machine.DeviceControl(handle_, QEV_CTL_GET_STATUS_TEXT, {}, 512);
    if (!status.completed || status.status != STATUS_SUCCESS)
        return std::nullopt;
    std::string text(status.data.begin(), status.data.end());
    size_t frames = text.find("PktQ=["), reads = text.find("IrpQ=[");
    unsigned queued = 0, capacity = 0, read_capacity = 0, high_water = 0, waiting = 0;
    if (frames == std::string::npos || reads == std::string::npos ||
        std::sscanf(text.c_str() + frames, "PktQ=[%u,%u,%u]", &queued, &high_water, &capacity) !=
            3 ||
        std::sscanf(text.c_str() + reads, "IrpQ=[%u,%u,%u]", &waiting, &high_water,
                    &read_capacity) != 3) {
        return std::nullopt;
    }
    return QueueDepth{queued, capacity, read_capacity};
}

void OpenFile::Write(fuse_req_t req, const char* buffer, size_t size, off_t offset) {
    // One write is one frame. The kernel splits a write above the mount's largest request into
    // pieces; all but the last are larger than any frame, and the last continues them: each is
    // refused, and with them the whole write, before anything is indicated.
    if (write_pieces_.Continue(fuse_req_ctx(req)->pid, offset, size) || size > QEV_FRAME_MAX) {
        fuse_reply_err(req, EMSGSIZE);
        return;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
    qev::Completion completion = context_.machine.Write(handle_, qev::Bytes(bytes, bytes + size));
    int error = ErrnoOf(completion);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_write(req, size_t(completion.information));
}

void OpenFile::Ioctl(fuse_req_t req, const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
    if (in_bufsz < sizeof(qev_control_request) || out_bufsz < sizeof(qev_control_request)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    auto request = std::make_unique<qev_control_request>();
    std::memcpy(request.get(), in_buf, sizeof(*request));
    if (request->input_length > QEV_CONTROL_INPUT_MAX ||
        request->output_length > QEV_CONTROL_OUTPUT_MAX) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    qev::Completion completion = context_.machine.DeviceControl(
        handle_, request->code, qev::Bytes(request->input, request->input + request->input_length),
        request->output_length);
    std::memset(request->output, 0, sizeof(request->output));
    size_t returned = std::min<size_t>(completion.data.size(), request->output_length);
    if (returned)
        std::memcpy(request->output, completion.data.data(), returned);
    request->status = int32_t(completion.status);
    request->information = uint64_t(completion.information);
    if (request->code == QEV_CTL_SET_POINT_TO_POINT && completion.status == STATUS_SUCCESS) {
        routed_ = true;
    } else if (request->code == QEV_CTL_SET_SUBNET && request->input_length >= 12) {
        // Every subnet request that gets as far as the settings leaves routed mode on only
        // when it succeeds.
        routed_ = completion.status == STATUS_SUCCESS;
    }
    int error = completion.completed ? qev_status_to_errno(request->status) : EIO;
    fuse_reply_ioctl(req, -error, request.get(), sizeof(*request));
}

}  // namespace qevhost
