#include "host/imagemath/LeafGl.h"

#include "host/imagemath/DispatchThread.h"
#include "host/lib/GlContextQuery.h"

namespace Ostrelan::ImageMath::internal
{
	// Programs are built and bound by the GLSL evaluator, which does not exist in this layer yet: until it
	// does, no uniform is bound and every GPU attempt declines, so every expression takes the CPU path.
	bool bindScalarUniform(GL::Program&, const std::string&, int) { return false; }
	bool bindScalarUniform(GL::Program&, const std::string&, float) { return false; }
	bool bindScalarUniform(GL::Program&, const std::string&, double) { return false; }

	bool assignGl(const GlExprInterface&, const GlExprInterface&)
	{
		// Pool threads and threads without a context never touch GL.
		if (isPoolThread() || !GL::hasCurrentContext())
			return false;
		return false;
	}

	std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to)
	{
		if (from.empty())
			return text;
		std::string out;
		size_t pos = 0;
		while (true)
		{
			const size_t hit = text.find(from, pos);
			if (hit == std::string::npos)
				break;
			out.append(text, pos, hit - pos);
			out += to;
			pos = hit + from.size();
		}
		out.append(text, pos, std::string::npos);
		return out;
	}
}
