// Which analysis engines the engine can run now, read from its capability
// report, and why one cannot: shared by the start view and the components view.

const QUALITY_REASON = {
  available: "含美学与画质评分（MUSIQ、CLIP-IQA+、NIMA）。",
  expert_quality_component_not_installed: "未安装质量模型扩展：不做美学与画质评分，语义与人脸分组照常。",
  quality_models_fixed_shape_not_parity_verified: "质量模型文件已就位，但预处理配置未通过校验：暂不做美学与画质评分。",
  quality_models_not_installed: "质量模型文件不全：暂不做美学与画质评分。",
};

/**
 * [{engine, label, ready, why}] for "fast", "expert" and "riviro", from the
 * answer of /api/capabilities; `why` says what is missing (or, for a ready
 * expert engine, what the quality models add).
 */
export function engineReadiness(caps) {
  const engines = new Set(caps.engines ?? []);
  const expertReady = engines.has("expert") && caps.expert_installed === true;
  const qualityNote = QUALITY_REASON[caps.quality_models_reason] ?? "";
  const faces = caps.face_aware === true;
  let riviroWhy = "";
  if (!caps.riviro_ready) {
    const missing = [];
    if (!caps.expert_installed) missing.push("安装 Expert 标准组件");
    else if (!faces || caps.expert_capabilities?.dinov2 !== true) missing.push("补全 Expert 标准组件的模型文件");
    if (!caps.llm_provider?.configured) {
      missing.push(caps.llm_provider?.key_configured ? "补全 AI 服务商设置" : "配置 AI 服务商（含 API Key）");
    }
    riviroWhy = missing.length ? `需要先${missing.join("，并")}。` : "暂不可用。";
  }
  return [
    { engine: "fast", label: "快速", ready: true, why: "" },
    {
      engine: "expert",
      label: "专家",
      ready: expertReady,
      why: expertReady ? qualityNote : "需要先安装 Expert 标准组件。",
    },
    { engine: "riviro", label: "Riviro（AI 评审）", ready: caps.riviro_ready === true, why: riviroWhy },
  ];
}
