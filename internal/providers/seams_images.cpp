#include "internal/providers/seams_images.h"

namespace halyx::providers::seams {

std::string Artifact::RelativePath() const {
  std::string file = File;
  while (!file.empty() && file.back() == '/') file.pop_back();
  if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
  std::string category = Slot == "vae" ? "vae" : Slot == "diffusion_model" ? "diffusion_models" : "text_encoders";
  return category + "/" + file;
}

std::vector<Bundle> Bundles() {
  const Artifact flux2VAE{"vae", "split_files/vae/flux2-vae.safetensors"};
  return {
      Bundle{.ID = "images/flux-3-image-klein-q4",
             .Recipe = "flux3-klein",
             .Artifacts = {{"diffusion_model", "flux3-image-klein-Q4_K.gguf"},
                           {"llm", "Qwen3VL-4B-Instruct-Q4_K_M.gguf"},
                           flux2VAE},
             .DefaultSteps = 8,
             .QualitySteps = std::map<std::string, int>{{"low", 8}, {"medium", 12}, {"high", 16}},
             .MaxReferenceImages = 10},
      Bundle{.ID = "images/ernie-image-turbo-q4",
             .Recipe = "ernie-image-turbo",
             .Artifacts = {{"diffusion_model", "ernie-image-turbo-Q4_K_M.gguf"},
                           {"llm", "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf"},
                           flux2VAE},
             .DefaultSteps = 8},
      Bundle{.ID = "images/qwen-image-2.1-turbo-q4",
             .Recipe = "qwen-image-21",
             .Artifacts = {{"diffusion_model", "qwen-image-2.1-turbo-Q4_K_M.gguf"},
                           {"llm", "Qwen3VL-8B-Instruct-Q4_K_M.gguf"},
                           {"llm_vision", "mmproj-Qwen3VL-8B-Instruct-F16.gguf"},
                           {"vae", "vae/qwen_image_2.1_vae_bf16.safetensors"}},
             .DefaultSteps = 8,
             .Sigmas = {1.0, 0.978453, 0.95418, 0.926626, 0.89508, 0.845148, 0.704534, 0.414568, 0},
             .MaxReferenceImages = 3},
      Bundle{.ID = "images/flux-2-klein-9b-q4",
             .Recipe = "flux2-klein-9b",
             .Artifacts = {{"diffusion_model", "flux-2-klein-9b-Q4_0.gguf"},
                           {"llm", "Qwen3-8B-Q4_K_M.gguf"},
                           flux2VAE},
             .DefaultSteps = 4},
  };
}

}  // namespace halyx::providers::seams
