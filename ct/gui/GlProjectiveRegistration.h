#pragma once

namespace Ostrelan::CT
{
	/// Registers "GlProjectiveObject" and "GlProjectiveAnnotation" with the host's scene-object factory
	/// (a repeated call replaces them). Both are made for one cone-beam projection set and exactly one
	/// scene object to wrap; the annotation needs an annotation to wrap.
	void registerProjectiveObjects();
}
