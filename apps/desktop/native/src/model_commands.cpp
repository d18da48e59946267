// The model library's and the local brain's commands: thin calls of the brain component on the
// core's model manager, hardware profile and inference engine.
#include "command_answers.hpp"
#include "command_groups.hpp"
#include "tavrix/brain/compatibility_check.hpp"
#include "tavrix/brain/model_boot.hpp"
#include "tavrix/brain/model_router.hpp"

namespace tavrix::desktop {
namespace {

// Stopping and deactivating hand back a plain status rather than a result that may fail, so they
// answer through here and not through answer_or_core_error.
CommandAnswer runtime_status(const brain::RuntimeStatus& status) {
  return answer(brain::serialize_runtime_status(status));
}

// Waits for the download job, sending its progress to the page. The operating mode comes from a
// status snapshot built first, as the page's own view of the mode does.
CommandAnswer download_model(core::TavrixCore& core, const std::string& model_id,
                             EventSink& events) {
  // A snapshot that cannot be built ends the command before any download begins, with its message
  // as the rejection.
  auto snapshot = core.build_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error().message());
  // The progress callback holds model_id and events by reference. That works because this call
  // lasts as long as the job does.
  auto installed = core.models()->download_model(
      model_id, snapshot->operating_mode,
      [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        // total is optional and is passed on as it came, so a download of unknown size still
        // reports its bytes.
        emit_download_progress(events, model_id, downloaded, total);
      });
  // The job's own text, without the core's prefix ("Download paused").
  if (!installed) return own_rejection(installed.error());
  // On success the page gets the installed path as a JSON string.
  return answer(base::OrderedJson(installed->string()));
}

}  // namespace

// Arguments are read by position, so their order in each command is part of the agreement with the
// page: where a command has both, text(0) is the model id and flag(1) its option.
CommandAnswer run_model_command(Command command, const CommandArgs& args, core::TavrixCore& core,
                                EventSink& events) {
  // Both pointers are dereferenced whatever the command is, so the core must hold a model manager
  // and an engine even for commands that use neither, such as GetPerformancePreference.
  brain::ModelManager& models = *core.models();
  brain::LlamaCppEngine& engine = *core.engine();
  switch (command) {
    case Command::ListModels:
      return answer(json_array(models.list_model_catalog(core.hardware()),
                               brain::serialize_model_catalog_entry));
    case Command::DownloadModel:
      return download_model(core, args.text(0), events);
    case Command::PauseDownload:
      // The answer true says that the request was passed on. It does not tell whether a download
      // of that id was running.
      models.pause_download(args.text(0));
      return answer(base::OrderedJson(true));
    case Command::CancelDownload:
      models.cancel_download(args.text(0),
                             args.flag(1) ? brain::WipePartial::Yes : brain::WipePartial::No);
      return answer(base::OrderedJson(true));
    case Command::ListDownloadStatuses:
      return answer(
          json_array(models.downloads().list_statuses(), brain::serialize_download_status));
    case Command::SealModelEncrypted:
      return answer_or_core_error(
          models.seal_model_encrypted(args.text(0), args.flag(1) ? brain::RemovePlaintext::Yes
                                                                 : brain::RemovePlaintext::No),
          brain::serialize_seal_report);
    case Command::DeleteModel: {
      auto removed = models.delete_model(args.text(0));
      // The brain's own text, without the core's prefix ("Model not found: x").
      if (!removed) return own_rejection(removed.error());
      return answer(base::OrderedJson(*removed));
    }
    case Command::CheckModelUpdates:
      // The operating mode is read from the core directly here, without the snapshot that
      // download_model builds first.
      return answer_or_core_error(
          models.check_model_updates(args.text(0), core.operating_mode()->get()),
          brain::serialize_model_update_status);
    case Command::VerifyModelIntegrity:
      return answer_or_core_error(models.verify_model_integrity(args.text(0)),
                                  brain::serialize_integrity_report);
    case Command::CheckDeviceCompatibility:
      // The only argument is a flag at position 0, not a model id. When it is false, the live
      // inference is skipped.
      return answer(brain::serialize_compatibility_report(brain::check_device_compatibility(
          models, core.hardware(), engine,
          args.flag(0) ? brain::LiveInference::Run : brain::LiveInference::Skip)));
    case Command::StartLocalBrain:
      return answer_or_core_error(brain::start_local_brain(models, core.hardware(), engine),
                                  brain::serialize_runtime_status);
    case Command::StopLocalBrain:
      return runtime_status(brain::stop_local_brain(engine));
    case Command::SelectModel:
      // The brain component learns of the ears only through this callback, which hands them the
      // model's path.
      return answer_or_core_error(brain::select_model(models, core.hardware(), engine, args.text(0),
                                                      [&core](const std::filesystem::path& path) {
                                                        // The lock is a temporary, so it is held for this
                                                        // one statement and released before select_model
                                                        // goes on.
                                                        core.ears()->lock()->set_model_path(path);
                                                      }),
                                  brain::serialize_runtime_status);
    case Command::DeactivateModel:
      return runtime_status(brain::deactivate_model(models, engine, args.text(0)));
    case Command::SetPerformancePreference: {
      // The argument is parsed and turned back into text, so what gets stored is one of the
      // parser's own spellings and not whatever the page sent.
      const std::string_view text = brain::performance_preference_text(
          brain::performance_preference_from_str_loose(args.text(0)));
      auto stored = core.memory()->set_preference(brain::kPerformancePreferenceKey, text);
      if (!stored) return core_rejection(std::move(stored.error()));
      // The page is told the text that was stored, which may differ from the one it passed.
      return answer(base::OrderedJson(std::string(text)));
    }
    case Command::GetPerformancePreference: {
      // An absent preference, or one that cannot be read, is "auto".
      auto stored = core.memory()->get_preference(brain::kPerformancePreferenceKey);
      // stored is a result around an optional: the first test fails when the read failed, the
      // second when no value was set. A stored text goes out as it is, without being parsed again.
      std::string text = stored && *stored ? **stored : std::string("auto");
      return answer(base::OrderedJson(std::move(text)));
    }
    // A command of another group that is routed here is rejected with a text.
    default:
      return std::unexpected(std::string("not a model command"));
  }
}

}  // namespace tavrix::desktop
