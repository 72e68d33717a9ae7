#pragma once

#include "host/gl/MultiIncludable.h"
#include "host/imagemath/GlExprInterface.h"

#include <string>
#include <vector>

namespace Ostrelan::ImageMath
{
	class ExprBase;

	/// An image expression as a shader include. Included under the name P, it defines
	///   vec4 P_value(vec3 texCoord)                        the value at texture coordinates, first frame;
	///   vec4 P_valueAt(vec3 texCoord, int index)           the value for position index of the frame list;
	///   vec4 P_update(vec4 filtered, vec3 texCoord)        the value with the Variable bound to filtered;
	///   vec4 P_updateAt(vec4 filtered, vec3 texCoord, int index)
	/// in original values; a value of fewer than 4 channels is padded with zeros (one channel is repeated).
	/// The frame list (setIndices, default {0}) says which images of the expression's image sets the pass
	/// reads: K frames are read through one include, each set leaf binding one texture per listed frame.
	/// The expression is borrowed and must outlive the include's use; its inputs are named with the prefix
	/// P + "_" and bound by setIncludeArguments on the enabled program.
	class GlExpr : public GL::MultiIncludable<GlExpr>
	{
	public:
		explicit GlExpr(const internal::GlExprInterface& expr);
		explicit GlExpr(const ExprBase& expr);

		void setIndices(const std::vector<int>& indices);
		const std::vector<int>& indices() const { return m_indices; }
		const internal::GlExprInterface& expression() const { return *m_expr; }

		std::string includeCode(const std::string& prefix) const override;
		std::string includeKey() const override;
		int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
		using GL::AbstractInclude::setIncludeArguments;

	private:
		const internal::GlExprInterface* m_expr;
		std::vector<int> m_indices = {0};
	};
}
