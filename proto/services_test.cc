/*
 * Checks the schema's descriptors, then the two service bases by calling them through in-process
 * gRPC servers. The descriptors drive the broad tests: each method they list is called by its wire
 * path, so a method added to the schema without a line in its base shows up as a failure. The
 * guarded tests put a recording guard in front of a small service; the guard notes calls and
 * thread names on the workers, and the test thread reads them under the guard's mutex. In each
 * test the guard, pool and services are declared before the server, so they outlive it.
 */
#include "proto/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/worker_pool.h"

namespace kestova::proto {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The name of the thread that runs the caller.
std::string ThreadName() {
  // Linux limits a thread name to 16 bytes with its terminator, so both pool names the tests
  // expect ("svc-workers", "kestova-grpc") fit without being cut.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Descriptors index methods in the order the schema declares them, so comparing this list with
// ElementsAre also catches a reordering, not only a missing name.
std::vector<std::string> MethodNames(const google::protobuf::ServiceDescriptor* service) {
  std::vector<std::string> names;
  for (int i = 0; i < service->method_count(); ++i) names.push_back(service->method(i)->name());
  return names;
}

TEST(SchemaTest, ServicesHaveNoPackageAndKeepTheirMethodOrder) {
  const auto* file = ::Empty::descriptor()->file();
  EXPECT_EQ(file->name(), "Kestova-Server.proto");
  EXPECT_EQ(file->package(), "");
  // Counts top-level messages only; the entry types generated for map fields are nested in their
  // messages and checked by name further down.
  EXPECT_EQ(file->message_type_count(), 21);
  ASSERT_EQ(file->service_count(), 2);

  const auto* desktop = file->FindServiceByName("Desktop");
  const auto* driver = file->FindServiceByName("DesktopDriver");
  ASSERT_NE(desktop, nullptr);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(desktop->full_name(), "Desktop");
  EXPECT_EQ(driver->full_name(), "DesktopDriver");
  EXPECT_THAT(MethodNames(desktop),
              ElementsAre("GetConfig", "GetDataSources", "StartOnlineTransaction", "GetTransactionConfirm",
                          "GetTransactionExport", "GetTransactionScan", "CancelTransaction",
                          "CompleteTransaction", "Events", "GetCurrentCzEdokladyQR", "RegenerateCzEdokladyQR",
                          "GetCzEdokladyQRPrintReport"));
  EXPECT_THAT(MethodNames(driver), ElementsAre("Events", "GetQR", "GetConfig", "SendMRZData",
                                               "SendFullpageScannerData", "UpdateConnectedDevices",
                                               "SendStatusMessage"));
  // Events must stream in both directions and the other methods in neither; CallByPath relies on
  // this when it picks the call type from client_streaming alone.
  for (const auto* service : {desktop, driver}) {
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      bool events = m->name() == "Events";
      EXPECT_EQ(m->client_streaming(), events) << m->full_name();
      EXPECT_EQ(m->server_streaming(), events) << m->full_name();
    }
  }
  // Map fields keep their standard entry types (26 message types in all).
  EXPECT_NE(file->pool()->FindMessageTypeByName("DocumentConfirmResponse.PreviewImagesEntry"), nullptr);
  EXPECT_NE(file->pool()->FindMessageTypeByName("FullpageScannerDataRequest.ImagesEntry"), nullptr);
  EXPECT_EQ(::DocumentExportResponse::descriptor()->FindFieldByName("exportFiles")->message_type()->full_name(),
            "DocumentExportResponse.ExportFilesEntry");
}

// Calls one method by its wire path with an empty message and returns the
// final status.
grpc::Status CallByPath(grpc::Channel* channel, const google::protobuf::MethodDescriptor* m) {
  // The stub wants shared ownership, so the raw pointer passed in must belong to a channel that a
  // shared_ptr already holds.
  grpc::GenericStub stub(channel->shared_from_this());
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  grpc::Status status;
  // Without a package the service's full name is its bare name, which gives paths such as
  // "/Desktop/GetConfig".
  const std::string path = "/" + m->service()->full_name() + "/" + m->name();
  void* tag = nullptr;
  bool ok = false;
  if (m->client_streaming()) {
    // One operation is outstanding at a time on this queue, so each Next returns the operation
    // just started and the tag values need no check.
    auto call = stub.PrepareCall(&ctx, path, &cq);
    call->StartCall(reinterpret_cast<void*>(1));
    cq.Next(&tag, &ok);
    call->WritesDone(reinterpret_cast<void*>(2));
    cq.Next(&tag, &ok);
    // The status arrives only after every message the server wrote was read.
    for (grpc::ByteBuffer reply;;) {
      // The read that finds no more messages comes back with ok false and ends the loop. A stream
      // with one greeting takes two reads, a refused one takes a single read.
      call->Read(&reply, reinterpret_cast<void*>(4));
      if (!cq.Next(&tag, &ok) || !ok) break;
    }
    call->Finish(&status, reinterpret_cast<void*>(3));
    cq.Next(&tag, &ok);
  } else {
    // The empty encoding is a valid message of every request type.
    grpc::Slice empty("", 0);
    grpc::ByteBuffer request(&empty, 1), reply;
    auto call = stub.PrepareUnaryCall(&ctx, path, request, &cq);
    call->StartCall();
    call->Finish(&reply, &status, reinterpret_cast<void*>(1));
    cq.Next(&tag, &ok);
  }
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

// Both services run without a guard and without a given pool, so the call goes straight to the
// default handler, on workers the service makes at its first call.
TEST(UnimplementedServersTest, EveryMethodAnswersUnimplementedWithItsName) {
  UnimplementedDesktopServer desktop;
  UnimplementedDesktopDriverServer driver;
  grpc::ServerBuilder builder;
  builder.RegisterService(&desktop);
  builder.RegisterService(&driver);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // The in-process channel reaches the server without a listening port, which is why the builder
  // gets none.
  auto channel = server->InProcessChannel(grpc::ChannelArguments());

  const auto* file = ::Empty::descriptor()->file();
  for (int s = 0; s < file->service_count(); ++s) {
    const auto* service = file->service(s);
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      grpc::Status st = CallByPath(channel.get(), m);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << m->full_name();
      // For example, GetQR must give "method GetQR not implemented", where grpc++'s own answer
      // would have an empty message.
      EXPECT_EQ(st.error_message(), "method " + m->name() + " not implemented") << m->full_name();
    }
  }
  server->Shutdown();
}

// A guard that notes every call, refuses the callers named "refused" and
// hands every other call its caller name.
struct Caller {
  std::string name;
};

// Both entry points go through Run and differ only in the prefix they record, so one list shows
// which entry a call took and in what order.
class RecordingGuard : public CallGuard<Caller> {
 public:
  grpc::Status Unary(grpc::ServerContextBase* ctx, std::string_view method, const Handler& handler) override {
    return Run(ctx, "unary " + std::string(method), handler);
  }
  // The close argument is left unset: this guard has no steps after a stream, and the reactor
  // skips an empty close function when it ends.
  grpc::Status Stream(grpc::ServerContextBase* ctx, std::string_view method, const Handler& open,
                      StreamClose*) override {
    return Run(ctx, "stream " + std::string(method), open);
  }
  std::mutex mu;
  std::vector<std::string> calls;    // guarded by mu
  std::vector<std::string> threads;  // guarded by mu: the thread each call's guard ran on

 private:
  grpc::Status Run(grpc::ServerContextBase* ctx, std::string call, const Handler& handler) {
    {
      // Calls may run on several workers at once. The lock covers the recording only and is
      // released before the handler runs, so handlers are not serialized by it.
      std::lock_guard lock(mu);
      // Recorded before the refusal check, so refused calls are listed too.
      calls.push_back(call);
      threads.push_back(ThreadName());
    }
    auto it = ctx->client_metadata().find("x-caller");
    // Metadata values are not null-terminated, hence the explicit size. A call without the header
    // gets the empty name and is still served, as happens with the calls from CallByPath.
    std::string name = it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    if (name == "refused") return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "refused by the guard");
    return handler(Caller{name});
  }
};

// Serves two methods; both answer with the caller the guard gave them.
class ServingDesktop : public DesktopServiceBase<Caller> {
 public:
  using DesktopServiceBase::DesktopServiceBase;
  grpc::Status GetConfig(const Caller& caller, grpc::ServerContextBase*, const ::Empty*,
                         ::DesktopConfigResponse* reply) override {
    reply->set_configjson("config for " + caller.name);
    return grpc::Status::OK;
  }
  // Each stream gets its own reactor, which deletes itself in Done.
  EventsReactor<Caller>* NewEvents(grpc::CallbackServerContext*) override { return new Greeting(); }

 private:
  // Writes one greeting to its caller, then ends the stream.
  class Greeting final : public EventsReactor<Caller> {
   public:
    // The write can complete before Open has returned. WriteDone then calls End early, and the
    // base keeps that status as pending and finishes the stream once the guard has returned.
    grpc::Status Open(const Caller& caller) override {
      ev_.set_message("hello " + caller.name);
      // gRPC uses the event until the write is done, so it is a member and not a local of Open.
      StartWrite(&ev_);
      return grpc::Status::OK;
    }
    // Ends the stream whether or not the write succeeded; otherwise a stream whose client went
    // away would stay open.
    void WriteDone(bool) override { End(grpc::Status::OK); }
    void Done() override { delete this; }

   private:
    ::Event ev_;
  };
};

// GetConfig, or an Events stream, as `caller`: the final status, and in
// `reply` the configuration text or the first event's ("" when none came).
grpc::Status CallAs(::Desktop::Stub& stub, const std::string& caller, bool streaming, std::string* reply) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-caller", caller);
  if (!streaming) {
    ::Empty req;
    ::DesktopConfigResponse res;
    grpc::Status st = stub.GetConfig(&ctx, req, &res);
    *reply = res.configjson();
    return st;
  }
  auto stream = stub.Events(&ctx);
  ::Event ev;
  *reply = stream->Read(&ev) ? ev.message() : "";
  // Closes the client's side, then reads until the stream is empty, because Finish gives the
  // status only after all incoming messages were read.
  stream->WritesDone();
  while (stream->Read(&ev)) {
  }
  return stream->Finish();
}

// The driver base is used directly, with nothing overridden, to show that unserved methods pass
// the guard as well before they answer UNIMPLEMENTED.
TEST(GuardedServicesTest, EveryMethodOfBothServicesPassesTheGuardWithItsFullName) {
  RecordingGuard guard;
  ServingDesktop desktop(&guard);
  DesktopDriverServiceBase<Caller> driver(&guard);
  grpc::ServerBuilder builder;
  builder.RegisterService(&desktop);
  builder.RegisterService(&driver);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto channel = server->InProcessChannel(grpc::ChannelArguments());

  std::vector<std::string> want;
  const auto* file = ::Empty::descriptor()->file();
  for (int s = 0; s < file->service_count(); ++s) {
    const auto* service = file->service(s);
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      // Calls are made one after another, each waiting for its status, so the guard's list must
      // match the descriptor order exactly.
      grpc::Status st = CallByPath(channel.get(), m);
      const bool served = m->full_name() == "Desktop.GetConfig" || m->full_name() == "Desktop.Events";
      EXPECT_EQ(st.error_code(), served ? grpc::StatusCode::OK : grpc::StatusCode::UNIMPLEMENTED) << m->full_name();
      // Gives entries such as "unary /Desktop/GetConfig" and "stream /Desktop/Events", the form in
      // which the guard records them.
      want.push_back(std::string(m->client_streaming() ? "stream" : "unary") + " /" + service->full_name() + "/" +
                     m->name());
    }
  }
  std::lock_guard lock(guard.mu);  // the guard ran on the service's workers
  EXPECT_EQ(guard.calls, want);
  server->Shutdown();
}

TEST(GuardedServicesTest, HandlersSeeTheirCallerAndARefusalSkipsThem) {
  RecordingGuard guard;
  ServingDesktop desktop(&guard);
  grpc::ServerBuilder builder;
  builder.RegisterService(&desktop);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = ::Desktop::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-caller", "W1");
    ::Empty req;
    ::DesktopConfigResponse reply;
    ASSERT_TRUE(stub->GetConfig(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.configjson(), "config for W1");
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-caller", "W2");
    auto stream = stub->Events(&ctx);
    ::Event ev;
    ASSERT_TRUE(stream->Read(&ev));
    EXPECT_EQ(ev.message(), "hello W2");
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  // The refusal must look the same for both kinds of call: the guard's own status, and no reply,
  // since neither GetConfig nor Open ran.
  for (bool streaming : {false, true}) {
    std::string reply;
    grpc::Status st = CallAs(*stub, "refused", streaming, &reply);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "refused by the guard");
  }
  server->Shutdown();
}

// The guard and the handlers run on the service's workers, never on gRPC's
// threads; workers that refuse work answer UNAVAILABLE before the guard.
TEST(GuardedServicesTest, CallsRunOnTheServicesWorkersAndAStoppedPoolAnswersUnavailable) {
  struct Case {
    const char* name;
    bool givePool;
    bool stopPool;
    const char* thread;  // the guard's thread, or nullptr: the call is refused
  };
  for (const Case& c : {Case{"given pool", true, false, "svc-workers"},
                        Case{"the service's own pool", false, false, "kestova-grpc"},
                        Case{"stopped pool", true, true, nullptr}}) {
    SCOPED_TRACE(c.name);
    // Made in every case but handed to the service only when givePool is set; in the second case
    // it stays idle and the recorded thread name shows that the service made its own.
    lib::WorkerPool pool(2, "svc-workers");
    // Stopped before the server starts, so each Post is refused and the calls are answered with
    // WorkersStopped.
    if (c.stopPool) pool.Stop();
    RecordingGuard guard;
    ServingDesktop desktop(&guard, c.givePool ? &pool : nullptr);
    grpc::ServerBuilder builder;
    builder.RegisterService(&desktop);
    auto server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    auto stub = ::Desktop::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
    for (bool streaming : {false, true}) {
      std::string reply;
      grpc::Status st = CallAs(*stub, "W1", streaming, &reply);
      if (c.thread == nullptr) {
        EXPECT_EQ(reply, "");
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(st.error_message(), "server is stopping");
      } else {
        EXPECT_EQ(reply, streaming ? "hello W1" : "config for W1");
        EXPECT_TRUE(st.ok()) << st.error_message();
      }
    }
    server->Shutdown();
    std::lock_guard lock(guard.mu);
    if (c.thread == nullptr) {
      // The refusal happens when the work is posted, before the guard is reached, so nothing may
      // have been recorded.
      EXPECT_THAT(guard.calls, IsEmpty());
    } else {
      // Two entries, one for the unary call and one for the stream, both on a thread of the
      // expected pool.
      EXPECT_THAT(guard.threads, ElementsAre(c.thread, c.thread));
    }
  }
}

}  // namespace
}  // namespace kestova::proto
